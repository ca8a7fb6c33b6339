#!/usr/bin/python3
"""queueadmin -s over a hashed deferred queue of N files with nothing to
fix, at hash depths 1 and 2, against find -type f -printf '%i %m\\n' on
the same tree (the same directory walk and one stat per file). Wall time
of each process; the ratio queueadmin/find is the median of interleaved
repetitions, with its range. Build first; run as root.

usage: bench/queueadmin_load.py [--build DIR] [--repetitions R] [--count N]
"""

import os
import statistics
import subprocess
import time

from bench_support import Owner, load_arguments  # noqa: E402


def timed(argv, cwd, env=None):
    began = time.monotonic()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True, cwd=cwd, env=env)
    return time.monotonic() - began


def fill(inst, count):
    """count complete files named by their inode, flat in deferred."""
    top = inst.path("deferred")
    tmp = os.path.join(top, "tmp")
    for n in range(count):
        fd = os.open(tmp, os.O_CREAT | os.O_WRONLY, 0o700)
        inode = os.fstat(fd).st_ino
        os.close(fd)
        os.rename(tmp, os.path.join(top, "%05X%X" % (n & 0xFFFFF, inode)))


def main():
    args = load_arguments(count=100000)
    from mini_instance import MiniInstance
    owner = Owner()
    for depth in (1, 2):
        inst = MiniInstance(owner, services=(), main_cf={"hash_queue_names": "deferred",
                                                         "hash_queue_depth": str(depth)})
        fill(inst, args.count)
        env = dict(os.environ, MAIL_CONFIG=inst.config_dir)
        queueadmin = [os.path.join(inst.daemon_dir, "queueadmin"), "-s", "deferred"]
        # The first run moves every file into its hash subdirectory.
        timed(queueadmin, inst.queue_dir, env)
        find = ["find", "deferred", "-type", "f", "-printf", "%i %m\\n"]
        ratios, times = [], []
        for _ in range(args.repetitions):
            measured = timed(queueadmin, inst.queue_dir, env)
            base = timed(find, inst.queue_dir)
            ratios.append(measured / base)
            times.append((measured, base))
        print("depth %d, %d files: queueadmin/find = %.2f (range %.2f-%.2f); seconds "
              "queueadmin %.3f, find %.3f (medians)" % (
                  depth, args.count, statistics.median(ratios), min(ratios), max(ratios),
                  statistics.median(t[0] for t in times), statistics.median(t[1] for t in times)))
        owner.doCleanups()


if __name__ == "__main__":
    main()
