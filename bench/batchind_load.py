#!/usr/bin/python3
"""Messages per second through the QMQP server batchind into the cleanup
service, in a mini instance (needs root and the test accounts; build
first), against the same messages posted to the cleanup service directly
(tests/tools/cleanup_load) in the same run.

Each message: the 4 KB of text and 5 recipients that differ per message
that cleanup_load sends, one QMQP packet per connection, in_flow_delay 0
(no queue manager), and receive_override_options switching off what
cleanup_load does not ask for either (address mapping, header and body
checks, mail filters). For 1 and 8 clients (processes) the ratio
batchind/cleanup of messages per second is the median of interleaved
repetitions, with its range; wall time of the whole run.

usage: bench/batchind_load.py [--build DIR] [--repetitions R] [--count N]
"""

import os
import socket
import subprocess
import sys
import time

from bench_support import Owner, load_arguments, print_rate_ratios

BODY_LINES = 64
RCPTS = 5
HOST = "127.0.0.1"


def body_line(k):
    """The body line of cleanup_load (tests/tools/load_procs.h)."""
    return ("line %d " % k).ljust(63, "x")


def ns(data):
    return b"%d:%s," % (len(data), data)


def packet(n):
    text = "Subject: message %d\n\n" % n + "".join(body_line(k) + "\n" for k in range(BODY_LINES))
    inner = ns(text.encode()) + ns(b"sender@example.test") + b"".join(
        ns(b"user%d-%d@example.test" % (n, k)) for k in range(RCPTS))
    return ns(inner)


def send(port, data):
    with socket.create_connection((HOST, port), timeout=60) as sock:
        sock.sendall(data)
        reply = b""
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            reply += chunk
    if b":KOk: queued as " not in reply:
        raise RuntimeError("not queued: %r" % reply)


def qmqp_run(port, procs, count):
    """Messages per second of procs client processes, count each; the
    packets are built before the clock starts."""
    packets = [[packet(p * count + n) for n in range(count)] for p in range(procs)]
    began = time.perf_counter()
    pids = []
    for p in range(procs):
        pid = os.fork()
        if pid == 0:
            status = 0
            try:
                for data in packets[p]:
                    send(port, data)
            except Exception as e:  # noqa: BLE001 - reported by the exit status
                print(e, file=sys.stderr)
                status = 1
            os._exit(status)
        pids.append(pid)
    failed = 0
    for pid in pids:
        _, status = os.waitpid(pid, 0)
        failed += status != 0
    seconds = time.perf_counter() - began
    if failed:
        raise RuntimeError("%d client(s) failed" % failed)
    return procs * count / seconds


def cleanup_run(tool, endpoint, procs, count):
    out = subprocess.run([tool, "cleanup", endpoint, str(procs), str(count), str(RCPTS)],
                         capture_output=True, text=True, check=True, timeout=600)
    return procs * count / float(out.stdout.strip())



def main():
    args = load_arguments(count=200)

    from mail_instance import free_port
    from mini_instance import MiniInstance
    owner = Owner()
    port = free_port()
    inst = MiniInstance(owner, main_cf={
        "batchind_authorized_clients": HOST,
        # The cleanup features that cleanup_load does not ask for either.
        "receive_override_options": "no_address_mappings, no_header_body_checks, no_milters",
        "max_use": "100000",
    }, master_cf="%s:%d inet n - n - 16 batchind\n" % (HOST, port), hosts="%s localhost\n" % HOST)
    # Names resolve through that file only; a stray query stays on the loopback.
    inst.bind_file("/etc/resolv.conf", "nameserver 127.0.0.1\n")
    inst.start()
    tool = inst.tool("cleanup_load")
    endpoint = inst.path("public", "cleanup")
    try:
        qmqp_run(port, 8, 2)  # the master starts the server processes once
        print_rate_ratios(lambda procs: qmqp_run(port, procs, args.count),
                          lambda procs: cleanup_run(tool, endpoint, procs, args.count),
                          ("batchind", "cleanup"), args.repetitions)
    finally:
        inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
