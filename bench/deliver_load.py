#!/usr/bin/python3
"""Messages per second end to end: the cleanup service, schedd and the
null delivery agent (tests/tools/test_agent as "smtp") in a mini instance
with the default in_flow_delay, against cleanup alone (a second instance
without a queue manager, in_flow_delay 0) and the raw durable commit loop
(cleanup_load files), all in the same run (needs root and the test
accounts; build first).

Each message: 4 KB of text, 1 or 5 recipients that differ per message, to
one destination. The end-to-end time runs from the first submission until
the last queue file is gone. For each recipient count and 1 and 8
clients, the ratios end-to-end/cleanup and end-to-end/commit are the
medians of interleaved repetitions, with their range.

usage: bench/deliver_load.py [--build DIR] [--repetitions R] [--messages N]
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_support import Owner, message_arguments  # noqa: E402  (also puts tests/support on the path)

def clear_dir(path):
    for name in os.listdir(path):
        full = os.path.join(path, name)
        if os.path.isdir(full):
            shutil.rmtree(full)
        else:
            os.unlink(full)


def forget_log(inst):
    if inst.log is not None:
        with inst.log.lock:
            inst.log.records.clear()


def load(tool, mode, path, procs, messages, rcpts):
    """Runs cleanup_load; its wall time in seconds."""
    out = subprocess.run([tool, mode, path, str(procs), str(messages // procs), str(rcpts)],
                         capture_output=True, text=True, timeout=1800)
    if out.returncode != 0:
        raise SystemExit("cleanup_load %s failed: %s" % (mode, out.stderr.strip()))
    return float(out.stdout.strip())


def end_to_end(d, tool, procs, messages, rcpts):
    began = time.monotonic()
    load(tool, "cleanup", d.inst.path("public", "cleanup"), procs, messages, rcpts)
    queues = [d.inst.path(q) for q in ("incoming", "active", "deferred")]
    while any(os.listdir(q) for q in queues):
        time.sleep(0.02)
    wall = time.monotonic() - began
    if os.listdir(d.inst.path("corrupt")):
        raise SystemExit("corrupt queue files after the run")
    return messages // procs * procs / wall


def main():
    args = message_arguments()

    from deliver_instance import DeliverInstance
    from mini_instance import MiniInstance
    owner = Owner()
    e2e = DeliverInstance(owner, main_cf={"in_flow_delay": None})
    # The masters' -e limit must outlast the whole run.
    e2e.inst.start(exit_time=4 * 3600)
    alone = MiniInstance(owner)
    alone.start(exit_time=4 * 3600)
    commit_dir = alone.path("bench")
    os.makedirs(commit_dir)
    tool = alone.tool("cleanup_load")
    try:
        for rcpts in (1, 5):
            for procs in (1, 8):
                rows = []
                for _ in range(args.repetitions):
                    full = end_to_end(e2e, tool, procs, args.messages, rcpts)
                    clear_dir(e2e.inst.path("defer"))
                    os.truncate(e2e.ledger.path, 0)
                    forget_log(e2e.inst)
                    n = args.messages // procs * procs
                    cleanup = n / load(tool, "cleanup", alone.path("public", "cleanup"), procs,
                                       args.messages, rcpts)
                    clear_dir(alone.path("incoming"))
                    forget_log(alone)
                    commit = n / load(tool, "files", commit_dir, procs, args.messages, rcpts)
                    clear_dir(commit_dir)
                    rows.append((full, cleanup, commit))
                r1 = [f / c for f, c, _ in rows]
                r2 = [f / m for f, _, m in rows]
                print("%d rcpt, %d client(s): end-to-end/cleanup = %.2f (range %.2f-%.2f), "
                      "end-to-end/commit = %.2f (range %.2f-%.2f); msgs/s end-to-end %.0f, "
                      "cleanup %.0f, commit %.0f (medians)" % (
                          rcpts, procs, statistics.median(r1), min(r1), max(r1),
                          statistics.median(r2), min(r2), max(r2),
                          statistics.median(r[0] for r in rows),
                          statistics.median(r[1] for r in rows),
                          statistics.median(r[2] for r in rows)), flush=True)
    finally:
        e2e.inst.stop()
        alone.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
