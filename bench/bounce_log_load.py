#!/usr/bin/python3
"""Appends per second to one bounce log from 8 concurrent writers, on a
private instance of the test harness (needs root and the test accounts;
build first).

Each writer is a notify_driver process (tests/tools) that reports its
recipients through bounce_append() to the bounce service under the
master, one connection and one locked, synced record per recipient. The
baseline in the same run: 8 processes that each open, lock (blocking
fcntl), append a record of the same size, fsync and close one file in
the same file system, as often. Wall time; the ratio is service time
over baseline time, the median of interleaved repetitions with its
range.

usage: bench/bounce_log_load.py [--build DIR] [--repetitions R] [--appends N]
"""

import argparse
import os
import pwd
import statistics
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

WRITERS = 8
MASTER_CF = "bounce unix - - n - 0 bounce\ndefer unix - - n - 0 bounce\n"


class _Owner(unittest.TestCase):
    """Holds the instance's clean-ups (the harness wants a test case)."""

    def runTest(self):
        pass


def run_writers(argvs, env):
    """Wall time of the processes run at once; each must succeed."""
    began = time.perf_counter()
    procs = [subprocess.Popen(a, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for a in argvs]
    for p in procs:
        if p.wait() != 0:
            raise RuntimeError("%s failed" % p.args)
    return time.perf_counter() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--appends", type=int, default=500, help="per writer")
    opts = parser.parse_args()
    os.environ["VANTREL_BUILD_DIR"] = os.path.abspath(opts.build)

    import mail_instance  # reads VANTREL_BUILD_DIR

    driver = os.path.abspath(os.path.join(opts.build, "tools", "notify_driver"))
    owner = _Owner()
    try:
        inst = mail_instance.MailInstance(owner, master_cf=MASTER_CF)
    except unittest.SkipTest as why:
        sys.exit("bounce_log_load: %s" % why)
    account = pwd.getpwnam(mail_instance.MAIL_OWNER)
    for name in ("bounce", "defer"):
        os.makedirs(inst.path(name), exist_ok=True)
        os.chown(inst.path(name), account.pw_uid, account.pw_gid)
        os.chmod(inst.path(name), 0o700)
    env = mail_instance.clean_environment()
    env["MAIL_CONFIG"] = inst.config_dir
    try:
        inst.start(exit_time=3600)
        ratios, service_s, bare_s = [], [], []
        for rep in range(opts.repetitions):
            queue_id = "BENCH%d" % rep
            service = run_writers([[driver, "-n", str(opts.appends), "append", "bounce", queue_id,
                                    "w%d-r%%d@example.com" % w, "", "0", "", "0", "5.1.1", "",
                                    "unknown user", "", "", "", ""] for w in range(WRITERS)], env)
            bare_path = inst.path("bounce", "BARE%d" % rep)
            bare = run_writers([[driver, "-n", str(opts.appends), "bare", bare_path]
                                for _ in range(WRITERS)], env)
            ratios.append(service / bare)
            service_s.append(service)
            bare_s.append(bare)
        total = WRITERS * opts.appends
        print("service/bare  median %.2f  range %.2f-%.2f  (%d appends: %.0f/s against %.0f/s,"
              " medians)" % (statistics.median(ratios), min(ratios), max(ratios), total,
                             total / statistics.median(service_s),
                             total / statistics.median(bare_s)))
    finally:
        inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
