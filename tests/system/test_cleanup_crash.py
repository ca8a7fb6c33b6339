"""The cleanup service under load while its processes are killed with
SIGKILL at random: every message answered with status 0 is a complete
queue file with a valid layout, and no file that a killed process left
behind looks complete."""

import os
import random
import signal
import stat
import subprocess
import threading
import time
import unittest

from mail_instance import session_members
from milter_fixture import MilterFilter
from mini_instance import MiniInstance


def is_cleanup(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv0 = f.read().split(b"\0")[0]
    except OSError:
        return False
    return os.path.basename(argv0) == b"cleanup"


def children(pid):
    """The master's children (a quick look, without a walk of /proc)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return session_members(pid)


def kill_at_random(inst, rng, enough, began=None):
    """SIGKILLs a random cleanup process, then waits a random moment, until
    enough(kills, elapsed seconds); returns the number of kills."""
    kills = 0
    began = time.monotonic() if began is None else began
    while not enough(kills, time.monotonic() - began):
        pids = [p for p in children(inst.proc.pid) if is_cleanup(p)]
        if pids:
            try:
                os.kill(rng.choice(pids), signal.SIGKILL)
                kills += 1
            except ProcessLookupError:
                pass
        time.sleep(rng.uniform(0.005, 0.05))
    return kills


def message(n):
    lines = ["T %d 0" % (1700000000 + n), "S sender%d" % n]
    lines += ["R rcpt%d-%d" % (n, k) for k in range(5)]
    lines += ["M", "N Subject: message %d" % n, "N"]
    lines += ["N " + ("line %d of message %d " % (k, n)) * 3 for k in range(40)]
    return lines + ["X", "E"]


class CleanupCrashTest(unittest.TestCase):
    CLIENTS = 6
    SECONDS = 4
    KILLS = 20
    LIMIT = 60

    def check_layout(self, records):
        types = "".join(t for _, t, _, _ in records)
        self.assertTrue(types.startswith("C") and types.endswith("XE"), types)
        fields = [int(f) for f in records[0][3].split()]
        offsets = {t: o for o, t, _, _ in records}
        self.assertEqual(fields[0] + fields[1], offsets["X"])
        self.assertEqual(fields[2], 5)

    def test_random_kills_under_load(self):
        # A process killed before its first client finished makes the
        # master pause the service; keep that pause short.
        inst = MiniInstance(self, main_cf={"service_throttle_time": "1s"})
        inst.start()
        answered = []
        lock = threading.Lock()
        began = time.monotonic()
        done = threading.Event()

        def client(index):
            n = index * 100000
            while not done.is_set():
                answer = inst.submit(message(n))
                n += 1
                if answer.status == 0:
                    with lock:
                        answered.append(answer.queue_id)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(self.CLIENTS)]
        for t in threads:
            t.start()
        # At least SECONDS of load and KILLS kills, at most LIMIT seconds.
        kills = kill_at_random(
            inst, random.Random(24),
            lambda kills, elapsed: elapsed > self.LIMIT or (elapsed > self.SECONDS and
                                                            kills >= self.KILLS),
            began=began)
        done.set()
        for t in threads:
            t.join(60)
        inst.stop()

        self.assertGreaterEqual(kills, self.KILLS)
        self.assertGreater(len(answered), 10)
        for queue_id in answered:
            path = inst.queue_file("incoming", queue_id)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode) & 0o700, 0o700, queue_id)
            self.check_layout(inst.dump("incoming", queue_id))
        # A file that a killed process left unfinished never has the owner
        # execute bit; one with the bit is complete (its answer may have
        # been lost with the process).
        unanswered = set(inst.queue_ids("incoming")) - set(answered)
        for queue_id in unanswered:
            mode = os.stat(inst.queue_file("incoming", queue_id)).st_mode
            if mode & stat.S_IXUSR:
                self.check_layout(inst.dump("incoming", queue_id))


# A filter's edits, paced so that kills land between and inside them.
EDITS = [["chgheader", "Subject", 2, "edited"], ["chgfrom", "<new@other.test>"],
         ["addrcpt", "<added@other.test>"], ["addheader", "X-Added", "yes"],
         ["delrcpt", "<rcpt0-0@mail.example.test>"]]


class CleanupFilterCrashTest(unittest.TestCase):
    CLIENTS = 3
    KILLS = 15
    LIMIT = 60

    def state(self, inst, queue_id):
        """Which of the edits a reader sees: sender, recipients, headers."""
        records = inst.dump("incoming", queue_id, follow=True)
        types = "".join(t for _, t, _, _ in records)
        self.assertTrue(types.startswith("C") and types.endswith("XpE"), types)
        sender = [d for _, t, _, d in records if t == "S"]
        rcpts = [d for _, t, _, d in records if t == "R"]
        headers = [d for _, t, _, d in records if t == "N" and ":" in d]
        return sender, rcpts, headers

    def check_edits(self, inst, queue_id, complete):
        sender, rcpts, headers = self.state(inst, queue_id)
        self.assertEqual(len(sender), 1)
        done = [sender[0] == "new@other.test", "added@other.test" in rcpts,
                "X-Added: yes" in headers, "rcpt0-0@mail.example.test" not in rcpts]
        # Subject: one copy before the change, both after it.
        subjects = [h for h in headers if h.startswith("Subject:")]
        self.assertIn(len(subjects), (1, 2), headers)
        done.insert(0, len(subjects) == 2)
        if complete:
            self.assertEqual(done, [True] * len(done), queue_id)
        else:
            # Edits happen in order: a prefix of them is visible.
            self.assertEqual(done, sorted(done, reverse=True), (queue_id, done))

    def test_random_kills_during_filter_edits(self):
        inst = MiniInstance(self, main_cf={"service_throttle_time": "1s"})
        f = MilterFilter(inst.path(), {"edits": EDITS, "pace": 0.01})
        f.__enter__()
        self.addCleanup(f.__exit__, None, None, None)
        os.chmod(f.socket_path, 0o666)
        inst.write_main_cf(non_ingressd_milters=f.endpoint, service_throttle_time="1s")
        inst.start()
        answered = []
        lock = threading.Lock()
        done = threading.Event()

        def client(index):
            n = index * 100000
            while not done.is_set():
                lines = message(n)
                lines.insert(lines.index("M") + 1, "N Received: by local")
                lines[2:7] = ["R rcpt0-0@mail.example.test", "R rcpt%d-1" % n]
                answer = inst.submit(lines, flags=0x40)
                n += 1
                if answer.status == 0:
                    with lock:
                        answered.append(answer.queue_id)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(self.CLIENTS)]
        for t in threads:
            t.start()
        kills = kill_at_random(inst, random.Random(45),
                               lambda kills, elapsed: kills >= self.KILLS or elapsed > self.LIMIT)
        done.set()
        for t in threads:
            t.join(60)
        inst.stop()

        self.assertGreaterEqual(kills, self.KILLS)
        self.assertGreater(len(answered), 3)
        for queue_id in answered:
            mode = os.stat(inst.queue_file("incoming", queue_id)).st_mode
            self.assertEqual(stat.S_IMODE(mode) & 0o700, 0o700, queue_id)
            self.check_edits(inst, queue_id, complete=True)
        for queue_id in set(inst.queue_ids("incoming")) - set(answered):
            mode = os.stat(inst.queue_file("incoming", queue_id)).st_mode
            # A complete file holds every edit; an interrupted one (no
            # complete mark, never taken by schedd) reads as the message
            # before or after each edit.
            complete = bool(mode & stat.S_IXUSR)
            try:
                self.check_edits(inst, queue_id, complete)
            except AssertionError:
                if complete:
                    raise
                # Killed before the content was written.
                records = inst.dump("incoming", queue_id)
                self.assertNotIn("X", [t for _, t, _, _ in records], queue_id)


if __name__ == "__main__":
    unittest.main()
