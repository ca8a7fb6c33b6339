"""queuectl, installed set-gid and run as nobody and as other accounts in
a mini instance with cleanup, rewrited, flush and queuelist, and FIFO
readers on the schedd and pickup endpoints: the listing copied
unchanged, the mail system down, whole-queue and per-destination
flushes, the access lists, and mailsubmit's queue modes reaching it."""

import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from mail_instance import MAIL_OWNER, clean_environment, wait_until  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from system_accounts import temporary_account  # noqa: E402

SETTINGS = {"fast_flush_domains": "example.com", "hash_queue_names": "deferred",
            "hash_queue_depth": "1", "ipc_timeout": "5s"}

QUEUELIST_LINE = "queuelist unix n - n - - queuelist\n"


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class QueuectlCase(unittest.TestCase):
    services = ("cleanup", "rewrited", "flush")
    master_cf = QUEUELIST_LINE
    main_cf = {}

    def setUp(self):
        cf = dict(SETTINGS)
        cf.update(self.main_cf)
        self.inst = MiniInstance(self, services=self.services, main_cf=cf,
                                 master_cf=self.master_cf)
        self.inst.start()
        self.queuectl = os.path.join(self.inst.daemon_dir, "queuectl")

    def run_ctl(self, args, user="nobody", **kwargs):
        return self.inst.run_as(user, [self.queuectl] + list(args), **kwargs)

    def post(self, rcpt="bob@example.com"):
        answer = self.inst.submit(["T %d 0" % int(time.time()), "S alice@example.test",
                                   "R " + rcpt, "M", "N Subject: t", "N", "N body", "X", "E"])
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def move(self, queue_id, queue):
        """Moves a file from incoming to queue (hashed by its first
        character where the queue is)."""
        parts = [queue, queue_id[0], queue_id] if queue == "deferred" else [queue, queue_id]
        target = self.inst.path(*parts)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.chown(os.path.dirname(target), self.inst.owner.pw_uid, self.inst.owner.pw_gid)
        os.rename(self.inst.path("incoming", queue_id), target)
        return target

    def listing(self):
        """What the listing service itself writes."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(20)
        self.addCleanup(sock.close)
        sock.connect(self.inst.path("public", "queuelist"))
        text = b""
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return text
            text += chunk

    def stand_alone(self):
        """What the listing program writes by itself."""
        env = clean_environment()
        env["MAIL_CONFIG"] = self.inst.config_dir
        r = self.inst.run_as("root", [os.path.join(self.inst.daemon_dir, "queuelist"), "-S"],
                             env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def held_copies(self, count):
        """count copies of one cleanup-made file on hold, each under a name
        of its own."""
        source = self.move(self.post(), "hold")
        for n in range(count):
            target = self.inst.path("hold", "%05X%X" % (n, 0xF00000 + n))
            shutil.copy(source, target)
            os.chown(target, self.inst.owner.pw_uid, self.inst.owner.pw_gid)
            os.chmod(target, 0o700)

    def triggers(self):
        return self.inst.wakeups(), self.inst.pickup_fifo.received()


class Listing(QueuectlCase):

    def test_listing_is_copied_unchanged(self):
        ids = [self.post() for _ in range(3)]
        for queue_id, queue in zip(ids, ("deferred", "hold", "active")):
            self.move(queue_id, queue)
        r = self.run_ctl(["-p"])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout, self.listing())
        for queue_id, mark in zip(ids, b" !*"):
            self.assertIn(queue_id.encode() + bytes([mark]), r.stdout)
        self.assertTrue(r.stdout.endswith(b" Kbytes in 3 Requests.\n"), r.stdout)

    def test_long_listing_in_blocks(self):
        self.held_copies(500)
        r = self.run_ctl(["-p"])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertGreater(len(r.stdout), 10 * 4096)
        self.assertEqual(r.stdout, self.listing())

    def test_reader_that_goes_away_is_no_error(self):
        self.held_copies(2000)
        r = self.inst.run_as("nobody", ["/bin/sh", "-c", '"$0" -p | head -c1', self.queuectl])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"-", b""))

    def test_usage_and_configuration_directory(self):
        for args in (["-p", "-f"], ["-i"], [], ["-p", "extra"], ["-x"]):
            r = self.run_ctl(args)
            self.assertEqual(r.returncode, 64, args)
            self.assertIn(b"usage: queuectl -f | queuectl -i queueid | queuectl -p | "
                          b"queuectl -s site", r.stderr)
        # A directory that the default main.cf does not list.
        other = os.path.join(self.inst.root, "other")
        os.makedirs(other)
        with open(os.path.join(other, "main.cf"), "w") as f:
            f.write("queue_directory = /tmp\n")
        r = self.run_ctl(["-c", other, "-p"])
        self.assertEqual(r.returncode, 69, r.stderr)
        self.assertIn(b"fatal:", r.stderr)
        self.assertNotIn(b"/tmp", r.stdout)


class SystemDown(QueuectlCase):
    """No listing service behind public/queuelist."""
    master_cf = ""

    def test_user_is_told_the_system_is_down(self):
        r = self.run_ctl(["-p"])
        self.assertEqual(r.returncode, 69)
        self.assertIn(b"fatal: Queue report unavailable - mail system is down", r.stderr)

    def test_superuser_lists_the_queue_directly(self):
        self.move(self.post(), "hold")
        r = self.run_ctl(["-p"], user="root")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"warning: Mail system is down -- accessing queue directly", r.stderr)
        self.assertEqual(r.stdout, self.stand_alone())
        self.assertIn(b"! ", r.stdout)


class Flush(QueuectlCase):

    def test_whole_queue_flush_wakes_schedd_and_pickup(self):
        r = self.run_ctl(["-f"])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(self.inst.fifo.wait_for(4), b"FADI")
        self.assertEqual(self.inst.pickup_fifo.wait_for(1), b"W")

    def test_one_message_and_one_destination(self):
        queue_id = self.post()
        self.move(queue_id, "deferred")
        before = len(self.inst.fifo.wait_for(1))  # cleanup's wake-up
        r = self.run_ctl(["-i", queue_id])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        wait_until(lambda: os.path.exists(self.inst.path("incoming", queue_id)), 10,
                   "the file back in incoming")
        self.assertEqual(self.inst.fifo.wait_for(before + 1)[before:], b"I")
        r = self.run_ctl(["-s", "example.com"])
        self.assertEqual((r.returncode, r.stderr), (0, b""))

    def test_bad_destinations_and_ids(self):
        cases = [
            (["-s", "example.org"], 69,
             b'fatal: Flush service is not configured for destination "example.org"'),
            (["-s", "a" * 150 + "!"], 64,
             b'fatal: Cannot flush mail queue - invalid destination: "' + b"a" * 100 + b'..."'),
            (["-s", "[300.1.1.1]"], 64,
             b'fatal: Cannot flush mail queue - invalid destination: "[300.1.1.1]"'),
            (["-i", "../x"], 64, b'fatal: Cannot flush queue ID - invalid name: "../x"'),
        ]
        for args, status, text in cases:
            r = self.run_ctl(args)
            self.assertEqual(r.returncode, status, (args, r.stderr))
            self.assertIn(text, r.stderr)
        self.assertEqual(self.triggers(), (b"", b""))


class FlushDown(QueuectlCase):
    services = ()

    def test_flush_without_the_services(self):
        # Nobody reads the FIFOs once their readers are gone.
        self.inst.fifo.close()
        self.inst.pickup_fifo.close()
        for path in (self.inst.path("public", "schedd"), self.inst.path("public", "pickup")):
            os.unlink(path)
        for args in (["-f"], ["-s", "example.com"], ["-i", "ABCDEF"]):
            r = self.run_ctl(args)
            self.assertEqual(r.returncode, 69, (args, r.stderr))
            self.assertIn(b"fatal: Cannot flush mail queue - mail system is down", r.stderr)


class AccessLists(QueuectlCase):
    main_cf = {"authorized_flush_users": "root", "authorized_mailq_users": "root"}

    def test_unlisted_user_is_refused_before_any_request(self):
        user = temporary_account(self, "qc%d" % (os.getpid() % 100000),
                                 os.path.join(self.inst.root, "home"))
        for args in (["-f"], ["-s", "example.com"], ["-i", "ABCDEF"]):
            r = self.run_ctl(args, user=user.pw_name)
            self.assertEqual(r.returncode, 77, (args, r.stderr))
            self.assertIn(b"fatal: User %s(%d) is not allowed to flush the mail queue"
                          % (user.pw_name.encode(), user.pw_uid), r.stderr)
        r = self.run_ctl(["-p"], user=user.pw_name)
        self.assertEqual(r.returncode, 77)
        self.assertIn(b"is not allowed to view the mail queue", r.stderr)
        self.assertEqual(self.triggers(), (b"", b""))
        for service in ("flush", "queuelist"):
            self.assertEqual(self.inst.service_pids(service), [], "no %s request" % service)

    def test_superuser_and_mail_owner_pass(self):
        for user in ("root", MAIL_OWNER):
            r = self.run_ctl(["-f"], user=user)
            self.assertEqual((r.returncode, r.stderr), (0, b""), user)
            r = self.run_ctl(["-p"], user=user)
            self.assertEqual((r.returncode, r.stdout), (0, b"Mail queue is empty\n"), user)
        self.assertEqual(self.inst.fifo.wait_for(8), b"FADIFADI")


class FromMailsubmit(QueuectlCase):
    """mailsubmit's queue modes run the real queuectl."""

    def test_queue_modes(self):
        mailq = os.path.join(self.inst.root, "mailq")
        os.symlink(os.path.join(self.inst.daemon_dir, "mailsubmit"), mailq)
        r = self.inst.run_as("nobody", [mailq, "-v"])
        self.assertEqual((r.returncode, r.stdout), (0, b"Mail queue is empty\n"), r.stderr)

        mailsubmit = os.path.join(self.inst.daemon_dir, "mailsubmit")
        r = self.inst.run_as("nobody", [mailsubmit, "-qRexample.com"])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        queue_id = self.post()
        self.move(queue_id, "deferred")
        r = self.inst.run_as("nobody", [mailsubmit, "-qI" + queue_id])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        wait_until(lambda: os.path.exists(self.inst.path("incoming", queue_id)), 10,
                   "the file back in incoming")
        r = self.inst.run_as("nobody", [mailsubmit, "-qRexample.org"])
        self.assertEqual(r.returncode, 69, r.stderr)


if __name__ == "__main__":
    unittest.main()
