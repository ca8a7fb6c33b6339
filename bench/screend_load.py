#!/usr/bin/python3
"""Connect-to-verdict time of the screening server screend, and its memory
per session, with many clients at once against a tenth as many in the
same run (needs root, the test accounts and dnsmasq; build first).

A mini instance runs screend on a loopback port of its own network,
ingressd as its pass service, listlogd, a dbm cache and dnsmasq with one
block list that lists nobody. Each client connects from one of 200
addresses of 127.0.1.0/24, reads up to the final "220 " line, which
ingressd sends once screend has handed the client over, and quits. The
limits that would refuse such a crowd are raised. Two modes: DNSBL only
(the phase ends on the answers) and pregreet (the phase lasts the 1 s
greeting wait). Every repetition uses a new address range, so that no
client is cached.

Printed per mode: the ratio of the p50 and of the p99 verdict time of the
many clients to those of the few (median of interleaved repetitions, with
the range), and screend's proportional set size per open session, from
the process while every client of the larger run is under test.

usage: bench/screend_load.py [--build DIR] [--repetitions R] [--many N]
"""

import argparse
import asyncio
import os
import resource
import socket
import statistics
import sys
import time

from bench_support import HERE, Owner


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--many", type=int, default=2000)
    args = parser.parse_args()
    os.environ["VANTREL_BUILD_DIR"] = os.path.abspath(args.build)
    return args


ARGS = arguments()  # the harness reads the build directory when imported

from dns_peer import DnsPeer, network_namespace  # noqa: E402
from mail_instance import free_port  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402

SOURCES = 200
BUSY = [0]  # clients refused for want of an ingressd process


def pss_kb(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def screend_pid(inst):
    pids = [r[1] for r in inst.log.records if r[2].startswith("CONNECT from")]
    return pids[-1] if pids else None


async def one_client(netns, port, source, results):
    with network_namespace(netns):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    sock.bind((source, 0))
    loop = asyncio.get_running_loop()
    start = time.monotonic()
    await loop.sock_connect(sock, ("127.0.0.1", port))
    reader, writer = await asyncio.open_connection(sock=sock)
    while True:
        line = await reader.readline()
        if not line:
            raise RuntimeError("closed before the greeting")
        # A hand-over that ingressd's backlog refuses ends in a 421: a
        # verdict too, counted apart.
        if line.startswith(b"220 ") or line.startswith(b"421 "):
            break
    results.append(time.monotonic() - start)
    if line.startswith(b"421 "):
        BUSY[0] += 1
    writer.write(b"QUIT\r\n")
    await writer.drain()
    writer.close()


async def crowd(netns, port, count, base, inst, sample):
    results = []
    tasks = [asyncio.create_task(one_client(netns, port, "127.%d.%d.%d" % (
        base, 1 + (k % SOURCES) // 250, 1 + (k % SOURCES) % 250), results))
        for k in range(count)]
    pss = None
    if sample:
        # While the clients are under test: the pregreet wait holds them.
        await asyncio.sleep(0.6)
        pid = screend_pid(inst)
        if pid:
            pss = pss_kb(pid)
    while len(results) < count:
        await asyncio.sleep(0.05)
        if any(t.done() and t.exception() for t in tasks):
            raise next(t.exception() for t in tasks if t.done() and t.exception())
    await asyncio.gather(*tasks)
    results.sort()
    return (results[len(results) // 2], results[min(len(results) - 1, int(len(results) * 0.99))],
            pss)


def instance(owner, mode):
    port = free_port()
    cf = {"mynetworks": "127.0.0.1/32", "screend_cache_map": "dbm:$data_directory/screend_cache",
          "screend_dnsbl_sites": "list.example", "screend_greet_wait": "1s",
          "screend_client_connection_count_limit": "0", "screend_pre_queue_limit": "10000",
          "screend_post_queue_limit": "10000", "ingressd_client_connection_count_limit": "0",
          "default_process_limit": "400", "screend_cache_cleanup_interval": "0"}
    if mode == "dnsbl":
        cf["screend_greet_banner"] = ""
    inst = MiniInstance(owner, main_cf=cf, master_cf=(
        "127.0.0.1:%d inet n - n - 1 screend\n"
        "ingressd pass - - n - - ingressd\n"
        "listlogd unix - - n - 0 listlogd\n" % port))
    dns = DnsPeer(inst, [], local=["example", "127.in-addr.arpa"])
    inst.require_log()
    inst.start()
    dns.start()
    return inst, dns.netns, port


def main():
    args = ARGS
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    few = max(1, args.many // 10)
    for mode in ("dnsbl", "pregreet"):
        owner = Owner()
        inst, netns, port = instance(owner, mode)
        # One client starts screend; its size then is the idle size.
        asyncio.run(crowd(netns, port, 1, 250, inst, False))
        idle = pss_kb(screend_pid(inst))
        p50s, p99s, per_session, medians = [], [], [], []
        base = 1
        for _ in range(args.repetitions):
            many = asyncio.run(crowd(netns, port, args.many, base, inst, mode == "pregreet"))
            base += 1
            small = asyncio.run(crowd(netns, port, few, base, inst, False))
            base += 1
            p50s.append(many[0] / small[0])
            p99s.append(many[1] / small[1])
            medians.append((many[0], small[0]))
            if many[2] is not None:
                per_session.append((many[2] - idle) / args.many)
        print("%s: %d/%d clients: p50 ratio %.2f (range %.2f-%.2f), p99 ratio %.2f "
              "(range %.2f-%.2f)" % (mode, args.many, few, statistics.median(p50s), min(p50s),
                                     max(p50s), statistics.median(p99s), min(p99s), max(p99s)))
        print("%s: %d of the clients got \"421 4.3.2 All server ports are busy\"" % (
            mode, BUSY[0]))
        BUSY[0] = 0
        print("%s: p50 %.0f ms with %d, %.0f ms with %d (medians)" % (
            mode, 1000 * statistics.median(m[0] for m in medians), args.many,
            1000 * statistics.median(m[1] for m in medians), few))
        if per_session:
            print("%s: screend PSS per session %.1f KB (median of %d)" % (
                mode, statistics.median(per_session), len(per_session)))
        owner.doCleanups()


if __name__ == "__main__":
    sys.exit(main())
