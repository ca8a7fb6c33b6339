#!/usr/bin/python3
"""Delivery to one busy destination with and without connection reuse:
two mini instances with cleanup, schedd, connkeep and the SMTP client
under the master, each sending to its own scripted sink on 127.0.0.2:25
(tests/support/smtp_peer.py) found by an MX lookup (DnsPeer). One
instance caches on demand (the default), the other not at all
(smtp_connection_cache_on_demand = no, no cache destinations). Needs root
and a release build.

Each run submits --messages one-recipient messages at once (eight
submissions in flight, so that submission does not set the pace) and measures
the wall time from the first submission to the sink's last accepted
message, and the connections the sink accepted. Runs of the two
instances alternate; printed: the median ratio of delivery rates
(cached/uncached) with its range, and the median accepts of each.

usage: bench/smtp_reuse_load.py [--build DIR] [--repetitions R] [--messages N]
"""

import concurrent.futures
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_support import Owner, message_arguments  # noqa: E402  (also puts tests/support on the path)

RECORDS = ["mx-host=dest.test,mx.dest.test,10", "host-record=mx.dest.test,127.0.0.2"]
SETTINGS = {"myhostname": "a.sender.test", "mydestination": "$myhostname",
            "inet_interfaces": "127.0.0.1", "alias_maps": "", "hash_queue_names": "flush"}
SERVICES = ("cleanup", "rewrited", "schedd", "bounce", "connkeep")


def make_instance(owner, cached):
    from dns_peer import DnsPeer
    from mini_instance import MiniInstance
    cf = dict(SETTINGS)
    if not cached:
        cf["smtp_connection_cache_on_demand"] = "no"
    inst = MiniInstance(owner, services=SERVICES, main_cf=cf,
                        master_cf="smtp unix - - n - - smtp\n")
    dns = DnsPeer(inst, RECORDS, local=["test"], options="timeout:1 attempts:1")
    inst.start()
    dns.start()
    return inst


def run(inst, messages):
    """(seconds to the last delivery, connections accepted)."""
    from smtp_peer import SmtpPeer
    sink = SmtpPeer(("127.0.0.2", 25), netns=inst.network_namespace())
    try:
        def submit(n):
            return inst.submit(["T 1700000000 0", "S alice@a.sender.test", "R u%d@dest.test" % n,
                                "M", "N Subject: load", "N", "N message %d" % n, "X", "E"])

        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for answer in pool.map(submit, range(messages)):
                if answer.status != 0:
                    raise SystemExit("submission failed: %r" % answer)
        sink.wait_for(lambda p: len(p.messages) >= messages, timeout=600)
        return time.monotonic() - start, len(sink.sessions)
    finally:
        sink.close()


def main():
    args = message_arguments(messages=200)
    owner = Owner()
    try:
        cached = make_instance(owner, True)
        uncached = make_instance(owner, False)
        ratios, accepts = [], []
        for _ in range(args.repetitions):
            with_time, with_accepts = run(cached, args.messages)
            without_time, without_accepts = run(uncached, args.messages)
            ratios.append(without_time / with_time)
            accepts.append((with_accepts, without_accepts))
            print("cached %.2fs %d accepts, uncached %.2fs %d accepts" %
                  (with_time, with_accepts, without_time, without_accepts), flush=True)
        print("%d messages: rate cached/uncached = %.2f (range %.2f-%.2f); sink accepts "
              "cached %d, uncached %d (medians)" % (
                  args.messages, statistics.median(ratios), min(ratios), max(ratios),
                  statistics.median(a[0] for a in accepts),
                  statistics.median(a[1] for a in accepts)))
    finally:
        owner.doCleanups()


if __name__ == "__main__":
    main()
