#!/usr/bin/python3
"""Memory of idle SMTP sessions: PSS of the ingressd processes while N
loopback sessions (128 by default) sit idle after EHLO, in a private
instance of the test harness (needs root; build first).

Each repetition starts an instance from every build named (--build, then
each --against, interleaved), so that builds are compared on the same
machine in the same run; a fresh instance per repetition. Reported per
build: the median over repetitions of the per-process median PSS, with its
range, and the ratio to the first --against build. With --breakdown, the
smaps of one median process of the last repetition, summed per mapping
(each shared library, the program, heap, stack, anonymous; an anonymous
mapping right after a file's counts as its bss; with --detail, each file
apart by the permissions of its mappings): Pss and Private_Dirty in KB.

usage: bench/ingressd_pss.py [--build DIR] [--against DIR ...]
                             [--repetitions R] [--sessions N] [--breakdown [--detail]]
"""

import argparse
import collections
import os
import statistics
import sys

from bench_support import Owner, with_idle_smtp_sessions

HOST = "127.0.0.1"


def smaps_rollup_pss(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def smaps_breakdown(pid, detail=False):
    """{mapping: Counter(Pss=, Private_Dirty=, Rss=)} of one process."""
    table = collections.defaultdict(collections.Counter)
    name = owner = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if not fields[0].endswith(":"):
                # A mapping's header: address perms offset dev inode [path];
                # an anonymous one right after a file's is that file's bss.
                path = fields[5] if len(fields) > 5 else None
                if path is None:
                    name = "%s bss" % owner if owner else "[anon]"
                else:
                    name = os.path.basename(path) if path.startswith("/") else path
                    owner = name if path.startswith("/") else None
                    if detail and owner:
                        name = "%s %s" % (name, fields[1])
            elif fields[0] in ("Pss:", "Private_Dirty:", "Rss:"):
                table[name][fields[0][:-1]] += int(fields[1])
    return table


def idle_sizes(inst, port, sessions, detail):
    """PSS in KB of each ingressd process, and the smaps breakdown of a
    median one."""

    def measure():
        sizes = []
        for pid in inst.service_pids("ingressd"):
            try:
                sizes.append((smaps_rollup_pss(pid), pid))
            except OSError:
                pass
        sizes.sort()
        breakdown = smaps_breakdown(sizes[len(sizes) // 2][1], detail) if sizes else None
        return [s for s, _ in sizes], breakdown

    return with_idle_smtp_sessions(HOST, port, sessions, measure)


def run_once(build, sessions, detail=False):
    # The harness reads the build directory when its modules load: load
    # them afresh for each build.
    os.environ["VANTREL_BUILD_DIR"] = os.path.abspath(build)
    for mod in ("mini_instance", "mail_instance", "queue_file", "agent_ledger"):
        sys.modules.pop(mod, None)
    from mail_instance import free_port
    from mini_instance import MiniInstance

    limit = sessions + 10
    port = free_port()
    owner = Owner()
    inst = MiniInstance(owner, services=("cleanup", "rewrited"), main_cf={
        "ingressd_peername_lookup": "no",
        "ingressd_client_connection_count_limit": "0",
        "default_process_limit": str(limit),
    }, master_cf="%s:%d inet n - n - %d ingressd\n" % (HOST, port, limit))
    inst.start()
    try:
        return idle_sizes(inst, port, sessions, detail)
    finally:
        inst.stop()
        owner.doCleanups()


def print_breakdown(build, table):
    print("breakdown of one median ingressd of %s (KB):" % build)
    print("  %-28s %8s %8s %8s" % ("mapping", "Pss", "PrivDirty", "Rss"))
    total = collections.Counter()
    for name, c in sorted(table.items(), key=lambda kv: -kv[1]["Pss"]):
        total.update(c)
        print("  %-28s %8d %8d %8d" % (name, c["Pss"], c["Private_Dirty"], c["Rss"]))
    print("  %-28s %8d %8d %8d" % ("total", total["Pss"], total["Private_Dirty"], total["Rss"]))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(here, "..", "build", "release"))
    parser.add_argument("--against", action="append", default=[])
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--sessions", type=int, default=128)
    parser.add_argument("--breakdown", action="store_true")
    parser.add_argument("--detail", action="store_true",
                        help="break each file down by the permissions of its mappings")
    args = parser.parse_args()
    builds = [args.build] + args.against
    medians = {b: [] for b in builds}
    last = {}
    for rep in range(args.repetitions):
        for build in builds:
            sizes, breakdown = run_once(build, args.sessions, args.detail)
            medians[build].append(statistics.median(sizes))
            last[build] = breakdown
            print("rep %d %s: median %d KB, range %d-%d over %d processes" % (
                rep, build, statistics.median(sizes), min(sizes), max(sizes), len(sizes)),
                file=sys.stderr, flush=True)
    for build in builds:
        m = medians[build]
        line = "%s: idle ingressd PSS median %.0f KB (range %.0f-%.0f)" % (
            build, statistics.median(m), min(m), max(m))
        if args.against and build != args.against[0]:
            ratios = [a / b for a, b in zip(m, medians[args.against[0]])]
            line += ", ratio to %s %.2f (range %.2f-%.2f)" % (
                args.against[0], statistics.median(ratios), min(ratios), max(ratios))
        print(line)
    if args.breakdown:
        for build in builds:
            print_breakdown(build, last[build])
    return 0


if __name__ == "__main__":
    sys.exit(main())
