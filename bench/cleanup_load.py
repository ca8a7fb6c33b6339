#!/usr/bin/python3
"""Messages per second through the cleanup service in a mini instance
(needs root and the test accounts; build first), against the durable
commit alone: the same queue-file bytes written by as many processes with
create, write, fsync, rename and a sync of the directory.

Each message: 4 KB of text and 5 recipients that differ per message,
in_flow_delay 0 (no queue manager). For 1 and 8 clients the ratio
cleanup/baseline of messages per second is the median of interleaved
repetitions, with its range.

usage: bench/cleanup_load.py [--build DIR] [--repetitions R] [--count N]
"""

import os
import subprocess

from bench_support import Owner, load_arguments, print_rate_ratios


def run(tool, mode, path, procs, count):
    out = subprocess.run([tool, mode, path, str(procs), str(count)], capture_output=True,
                         text=True, check=True, timeout=600)
    return procs * count / float(out.stdout.strip())


def main():
    args = load_arguments()

    from mini_instance import MiniInstance
    owner = Owner()
    inst = MiniInstance(owner)
    inst.start()
    baseline_dir = inst.path("bench")
    os.makedirs(baseline_dir)
    tool = inst.tool("cleanup_load")
    endpoint = inst.path("public", "cleanup")
    try:
        print_rate_ratios(lambda procs: run(tool, "cleanup", endpoint, procs, args.count),
                          lambda procs: run(tool, "files", baseline_dir, procs, args.count),
                          ("cleanup", "commit"), args.repetitions)
    finally:
        inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
