#!/usr/bin/python3
"""Wall time of confctl's default listing, in a temporary configuration
directory: `confctl -d` (the whole catalogue, sorted and printed) against
`cat` of its saved output (the cost of starting a process and writing the
same bytes) and `confctl -d mail_version` (start-up and the registry, one
line). Each measurement runs the command --count times; the three
alternate, --repetitions rounds.

Reported: the median ratio of each against `cat`, with its range.

usage: bench/confctl_load.py [--build DIR] [--repetitions R] [--count N]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

from bench_support import load_arguments


def timed(argv, count, env, stdout):
    began = time.perf_counter()
    for _ in range(count):
        subprocess.run(argv, env=env, stdout=stdout, check=True)
    return (time.perf_counter() - began) / count


def main():
    args = load_arguments(count=50)
    confctl = os.path.join(os.environ["VANTREL_BUILD_DIR"], "bin", "confctl")
    with tempfile.TemporaryDirectory() as conf:
        for name in ("main.cf", "master.cf"):
            open(os.path.join(conf, name), "w").close()
        env = {"MAIL_CONFIG": conf, "PATH": os.environ["PATH"]}
        saved = os.path.join(conf, "defaults.txt")
        with open(saved, "w") as out:
            subprocess.run([confctl, "-d"], env=env, stdout=out, check=True)
        cases = {"confctl -d": [confctl, "-d"], "confctl -d mail_version":
                 [confctl, "-d", "mail_version"], "cat": ["cat", saved]}
        times = {name: [] for name in cases}
        with open(os.devnull, "w") as null:
            for _ in range(args.repetitions):
                for name, argv in cases.items():
                    times[name].append(timed(argv, args.count, env, null))
        for name in ("confctl -d", "confctl -d mail_version"):
            ratios = [t / c for t, c in zip(times[name], times["cat"])]
            print("%s / cat = %.2f (range %.2f-%.2f); %.2f ms vs %.2f ms per run (medians)" % (
                name, statistics.median(ratios), min(ratios), max(ratios),
                1000 * statistics.median(times[name]), 1000 * statistics.median(times["cat"])))


if __name__ == "__main__":
    sys.exit(main())
