"""lockmbox against competing lockers, with its command's exit statuses
and signals, and with no process slot left; a lock never outlives it."""

import fcntl
import os
import signal
import subprocess
import unittest

from mail_instance import clean_environment, wait_until
from mini_instance import MiniInstance
from system_accounts import temporary_account

# Quick lock retries, so that a held lock gives up within seconds.
LOCK_SETTINGS = {"deliver_lock_attempts": "3", "deliver_lock_delay": "1s",
                 "fork_attempts": "2", "fork_delay": "1s"}


class Lockmbox(unittest.TestCase):

    def setUp(self):
        self.inst = MiniInstance(self, services=(), main_cf=LOCK_SETTINGS)
        self.dir = os.path.join(self.inst.root, "mail")
        os.mkdir(self.dir)
        os.chmod(self.dir, 0o1777)
        self.mbox = os.path.join(self.dir, "user")

    def argv(self, *args):
        return [os.path.join(self.inst.daemon_dir, "lockmbox"), "-c", self.inst.config_dir] + \
            list(args)

    def lockmbox(self, *args, user="root"):
        return self.inst.run_as(user, self.argv(*args), timeout=60)

    def no_lock_left(self):
        self.assertFalse(os.path.exists(self.mbox + ".lock"))

    def test_command_status_and_lock_styles(self):
        cases = [(("sh", "-c", "exit 3"), 3), (("sh", "-c", "kill -TERM $$"), 1),
                 (("true",), 0), (("/nonexistent/cmd",), 1)]
        for user in ("root", "nobody"):
            for command, status in cases:
                with self.subTest(user=user, command=command):
                    r = self.lockmbox(self.mbox + "." + user, *command, user=user)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertFalse(os.path.exists(self.mbox + "." + user + ".lock"))
        # The command runs while the lock file exists.
        r = self.lockmbox("-l", "dotlock", self.mbox, "test", "-e", self.mbox + ".lock")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.no_lock_left()

    def test_usage_is_a_temporary_failure(self):
        r = self.lockmbox(self.mbox)
        self.assertEqual(r.returncode, 75)
        self.assertIn(b"usage: lockmbox [-c config_dir] [-l lock_style] [-v] folder command...",
                      r.stderr)

    def test_competing_lockers(self):
        with open(self.mbox, "w"):
            pass
        holder = open(self.mbox, "r+")
        self.addCleanup(holder.close)
        fcntl.lockf(holder, fcntl.LOCK_EX)
        r = self.lockmbox("-l", "fcntl", self.mbox, "true")
        self.assertEqual(r.returncode, 75)
        self.assertIn(b"open file %s: " % self.mbox.encode(), r.stderr)
        fcntl.lockf(holder, fcntl.LOCK_UN)

        with open(self.mbox + ".lock", "w"):
            pass
        r = self.lockmbox("-l", "dotlock", self.mbox, "true")
        self.assertEqual(r.returncode, 75)
        self.assertIn(b"open file %s: " % self.mbox.encode(), r.stderr)
        self.assertIn(b"lock", r.stderr)
        os.unlink(self.mbox + ".lock")

    def test_signal_reaches_the_command(self):
        started = os.path.join(self.dir, "started")
        got = os.path.join(self.dir, "got")
        script = "trap 'echo TERM > %s; exit 7' TERM; touch %s; while :; do sleep 0.1; done" % (
            got, started)
        proc = subprocess.Popen(self.argv(self.mbox, "sh", "-c", script),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=clean_environment())
        try:
            self.assertTrue(wait_until(lambda: os.path.exists(started), 20), "no start")
            self.assertTrue(os.path.exists(self.mbox + ".lock"))
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=20), 7)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        with open(got) as f:
            self.assertEqual(f.read(), "TERM\n")
        self.no_lock_left()

    def test_fork_failures_are_retried(self):
        # An account of its own: no other process counts against its limit.
        user = temporary_account(self, "lm%d" % (os.getpid() % 100000),
                                 os.path.join(self.inst.root, "home"))
        argv = ["prlimit", "--nproc=1:1", "--"] + self.inst._namespace_wrap(
            self.argv(self.mbox, "true"), user.pw_name)
        r = subprocess.run(argv, capture_output=True, timeout=60, env=clean_environment())
        self.assertEqual(r.returncode, 75, r.stderr)
        self.assertEqual(r.stderr.count(b"fork true: "), 2, r.stderr)
        self.no_lock_left()


if __name__ == "__main__":
    unittest.main()
