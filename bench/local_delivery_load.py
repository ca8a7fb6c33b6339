#!/usr/bin/python3
"""Deliveries per second of the local delivery agent in a mini instance
(cleanup, rewrited and local under the master; needs root and the test
accounts; build first), against a bare loop of open, fcntl lock, write,
fsync and close of the same bytes by as many processes on one file.

Modes: "mbox" (one mailbox file in a sticky spool directory, fcntl and
dotlock) and "maildir" (~/Maildir/). In each, 8 clients (tests/tools/
schedd_driver -r) make delivery requests for one queue file to
private/local at once, one connection per request, as the queue manager
does. The ratio agent/bare of deliveries per second (wall time over all
processes) is the median of interleaved repetitions, with its range.

usage: bench/local_delivery_load.py [--build DIR] [--repetitions R] [--count N]
"""

import fcntl
import multiprocessing
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from bench_support import Owner, load_arguments

CLIENTS = 8

BODY = ["line %04d of a message body that is long enough to look like mail" % n
        for n in range(60)]


def bare_writer(path, data, count):
    for _ in range(count):
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        fcntl.lockf(fd, fcntl.LOCK_EX)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)


def bare_rate(path, size, clients, count):
    data = b"x" * (size - 1) + b"\n"
    procs = [multiprocessing.Process(target=bare_writer, args=(path, data, count))
             for _ in range(clients)]
    start = time.monotonic()
    for p in procs:
        p.start()
    for p in procs:
        p.join()
    elapsed = time.monotonic() - start
    os.unlink(path)
    return clients * count / elapsed


class Bench:
    def __init__(self, args, mode):
        from mini_instance import MYHOSTNAME, MiniInstance
        from system_accounts import temporary_account
        self.args = args
        self.mode = mode
        self.owner = Owner()
        self.spool = tempfile.mkdtemp(prefix="vantrel-bench-spool-")
        self.owner.addCleanup(shutil.rmtree, self.spool, True)
        os.chmod(self.spool, 0o1777)
        settings = {"mail_spool_directory": self.spool, "alias_maps": "", "biff": "no"}
        if mode == "maildir":
            settings["home_mailbox"] = "Maildir/"
        self.inst = MiniInstance(self.owner, services=("cleanup", "rewrited", "local"),
                                 main_cf=settings)
        name = "lbench%d" % os.getpid()
        self.user = temporary_account(self.owner, name, os.path.join(self.inst.root, "home-" + name))
        self.rcpt = "%s@%s" % (self.user.pw_name, MYHOSTNAME)
        self.inst.start()
        lines = ["T 1700000000 0", "S bench@example.test", "R " + self.rcpt, "M",
                 "N Subject: bench", "N"] + ["N " + b for b in BODY] + ["X", "E"]
        answer = self.inst.submit(lines)
        if answer.status != 0:
            raise SystemExit("cleanup: %r" % answer)
        self.queue_id = answer.queue_id
        records = self.inst.dump("incoming", self.queue_id)
        types = [r[1] for r in records]
        self.data_offset = records[types.index("M") + 1][0]
        self.rcpt_offset = records[types.index("R")][0]

    def agent_rate(self):
        argv = [self.inst.tool("schedd_driver"), "-q", "incoming", "-o", str(self.data_offset),
                "-f", "2", "-s", "bench@example.test", "-r", str(self.args.count),
                self.inst.path("private", "local"), self.queue_id,
                "%d:%s" % (self.rcpt_offset, self.rcpt)]
        start = time.monotonic()
        procs = [subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
                 for _ in range(CLIENTS)]
        outs = [p.communicate(timeout=600)[0] for p in procs]
        elapsed = time.monotonic() - start
        done = sum(out.count("final: status=0 ") for out in outs)
        expected = CLIENTS * self.args.count
        if done != expected:
            raise SystemExit("%s: %d of %d deliveries succeeded:\n%s" % (
                self.mode, done, expected, self.inst.log_text()[-3000:]))
        return expected / elapsed

    def delivered_size(self):
        """Bytes per delivery, and empties the mailbox."""
        if self.mode == "mbox":
            path = os.path.join(self.spool, self.user.pw_name)
            size = os.path.getsize(path) // (CLIENTS * self.args.count)
            os.truncate(path, 0)
            return size
        new = os.path.join(self.user.pw_dir, "Maildir", "new")
        names = os.listdir(new)
        size = os.path.getsize(os.path.join(new, names[0]))
        for name in names:
            os.unlink(os.path.join(new, name))
        return size

    def run(self):
        ratios, rates = [], []
        bare_path = os.path.join(self.spool, "bare")
        for _ in range(self.args.repetitions):
            agent = self.agent_rate()
            bare = bare_rate(bare_path, self.delivered_size(), CLIENTS,
                             self.args.count)
            ratios.append(agent / bare)
            rates.append((agent, bare))
        print("%s, %d clients: local/bare = %.2f (range %.2f-%.2f); deliveries/s local %.0f,"
              " bare %.0f (medians)" % (
                  self.mode, CLIENTS, statistics.median(ratios), min(ratios),
                  max(ratios), statistics.median(r[0] for r in rates),
                  statistics.median(r[1] for r in rates)), flush=True)

    def close(self):
        self.inst.stop()
        self.owner.doCleanups()


def main():
    args = load_arguments()
    for mode in ("mbox", "maildir"):
        bench = Bench(args, mode)
        try:
            bench.run()
        finally:
            bench.close()


if __name__ == "__main__":
    main()
