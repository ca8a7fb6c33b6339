#!/usr/bin/python3
"""Messages per second end to end into maildirs: 8 clients post 1 KB
messages through the posting library to the cleanup service; rewrited,
schedd and the real local delivery agent write them into 8 accounts'
maildirs. Against the durable-commit limit measured in the same run: 8
processes each create, write, fsync and rename files of the same bytes
(post_load files). Needs root and the test accounts; build first.

The end-to-end time runs from the first posting until the last message is
in a maildir. The ratio end-to-end/commit of messages per second is the
median of interleaved repetitions, with its range.

usage: bench/maildir_load.py [--build DIR] [--repetitions R] [--messages N]
"""

import os
import statistics
import subprocess
import time

from bench_support import Owner, message_arguments  # noqa: E402  (also puts tests/support on the path)
from deliver_load import clear_dir, forget_log  # noqa: E402

CLIENTS = 8


def end_to_end(m, messages, tag):
    began = time.monotonic()
    results, _ = m.post_load(CLIENTS, messages // CLIENTS, tag)
    if any(status != "0" for _, status in results):
        raise SystemExit("a posting failed: %r" % [r for r in results if r[1] != "0"][:5])
    total = len(results)
    deadline = time.monotonic() + 1800
    while m.count() < total:
        if time.monotonic() > deadline:
            raise SystemExit("only %d of %d messages delivered" % (m.count(), total))
        time.sleep(0.02)
    wall = time.monotonic() - began
    if os.listdir(m.inst.path("corrupt")):
        raise SystemExit("corrupt queue files after the run")
    return total / wall


def commit(tool, path, messages):
    out = subprocess.run([tool, "files", path, str(CLIENTS), str(messages // CLIENTS)],
                         capture_output=True, text=True, check=True, timeout=1800)
    return messages // CLIENTS * CLIENTS / float(out.stdout.strip())


def main():
    args = message_arguments()

    from maildir_accounts import MaildirInstance
    owner = Owner()
    m = MaildirInstance(owner, accounts=CLIENTS)
    m.start()
    commit_dir = m.inst.path("bench")
    os.makedirs(commit_dir)
    tool = m.inst.tool("post_load")
    rows = []
    try:
        for rep in range(args.repetitions):
            full = end_to_end(m, args.messages, "r%d" % rep)
            m.clear_maildirs()
            forget_log(m.inst)
            limit = commit(tool, commit_dir, args.messages)
            clear_dir(commit_dir)
            rows.append((full, limit))
            print("repetition %d: end-to-end %.0f msgs/s, commit %.0f msgs/s" % (
                rep, full, limit), flush=True)
        ratios = [f / c for f, c in rows]
        print("%d clients, %d messages: end-to-end/commit = %.3f (range %.3f-%.3f); msgs/s "
              "end-to-end %.0f, commit %.0f (medians)" % (
                  CLIENTS, args.messages, statistics.median(ratios), min(ratios), max(ratios),
                  statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows)))
    finally:
        m.inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
