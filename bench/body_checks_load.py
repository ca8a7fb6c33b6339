#!/usr/bin/python3
"""Body lines per second through the cleanup service's body checks in a
mini instance (needs root and the test accounts; build first).

One message of 16384 body lines of 63 bytes (1 MB), 100 pcre body rules
that never match, body_checks_size_limit 0 (every line checked), against
two baselines of the same run: the same message with the checks switched
off (request flags 0), and a bare pcre_exec loop of the same 100 compiled
patterns over the same lines. Each ratio is the median of interleaved
repetitions, with its range.

usage: bench/body_checks_load.py [--build DIR] [--repetitions R]
"""

import os
import statistics
import subprocess

from bench_support import Owner, load_arguments

LINES = 16384
RULES = 100
FLAG_FILTER = 0x02


def run(tool, *argv):
    out = subprocess.run([tool] + [str(a) for a in argv], capture_output=True, text=True,
                         check=True, timeout=600)
    return LINES / float(out.stdout.strip())


def main():
    args = load_arguments()

    from mini_instance import MiniInstance
    owner = Owner()
    inst = MiniInstance(owner)
    rules = "".join("/^never%03d [a-z]+ matches$/ REJECT\n" % n for n in range(RULES))
    inst._write_config("body_checks", rules)
    path = os.path.join(inst.config_dir, "body_checks")
    inst.write_main_cf(body_checks="pcre:" + path, body_checks_size_limit="0",
                       message_size_limit="0")
    inst.start()
    tool = inst.tool("body_check_load")
    endpoint = inst.path("public", "cleanup")
    try:
        rates = []
        for _ in range(args.repetitions):
            checked = run(tool, "cleanup", endpoint, LINES, FLAG_FILTER)
            unchecked = run(tool, "cleanup", endpoint, LINES, 0)
            bare = run(tool, "pcre", path, LINES)
            rates.append((checked, unchecked, bare))
        for name, index in (("without checks", 1), ("bare pcre_exec", 2)):
            ratios = [r[0] / r[index] for r in rates]
            print("checked/%s = %.3f (range %.3f-%.3f)" % (
                name, statistics.median(ratios), min(ratios), max(ratios)))
        print("lines/s: checked %.0f, without checks %.0f, bare pcre_exec %.0f (medians)" % tuple(
            statistics.median(r[i] for r in rates) for i in range(3)))
    finally:
        inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
