"""queuectl, installed set-gid and run as nobody and as other accounts in
a mini instance with cleanup, rewrited and flush, FIFO readers on the
schedd and pickup endpoints, and a scripted listing service on
public/queuelist: the listing copied unchanged, the mail system down,
whole-queue and per-destination flushes, the access lists, and
mailsubmit's queue modes reaching it."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from mail_instance import MAIL_OWNER, wait_until  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from system_accounts import temporary_account  # noqa: E402
from unix_peer import UnixPeer  # noqa: E402

SETTINGS = {"fast_flush_domains": "example.com", "hash_queue_names": "deferred",
            "hash_queue_depth": "1", "ipc_timeout": "5s"}

# Stands in for the listing program in the daemon directory: it shows the
# arguments it was given.
DIRECT_LISTING = """#!/bin/sh
echo "direct listing: $*"
"""


class ListingPeer(UnixPeer):
    """The listing service: each connection gets the same text."""

    def __init__(self, path, text):
        self.text = text
        self.connections = 0
        super().__init__(path)

    def serve(self, f):
        self.connections += 1
        try:
            f.write(self.text)
            f.flush()
        except OSError:
            pass


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class QueuectlCase(unittest.TestCase):
    services = ("cleanup", "rewrited", "flush")
    main_cf = {}

    def setUp(self):
        cf = dict(SETTINGS)
        cf.update(self.main_cf)
        self.inst = MiniInstance(self, services=self.services, main_cf=cf)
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

    def listing_peer(self, text):
        peer = ListingPeer(self.inst.path("public", "queuelist"), text)
        self.addCleanup(peer.close)
        return peer

    def triggers(self):
        return self.inst.wakeups(), self.inst.pickup_fifo.received()


class Listing(QueuectlCase):

    def test_listing_is_copied_unchanged(self):
        ids = [self.post() for _ in range(3)]
        for queue_id, queue in zip(ids, ("deferred", "hold", "active")):
            self.move(queue_id, queue)
        # More than a few blocks of the copy, every byte value among them.
        lines = ["%-11s %7d Tue Nov 14 22:13:20 alice@example.test\n%21s bob@example.com\n"
                 % (queue_id + mark, 400, "") for queue_id, mark in zip(ids, " !*")]
        text = ("".join(lines).encode() + bytes(range(256)) * 50
                + b"\n-- 1 Kbytes in 3 Requests.\n")
        peer = self.listing_peer(text)
        r = self.run_ctl(["-p"])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout, text)
        self.assertEqual(peer.connections, 1)

    def test_reader_that_goes_away_is_no_error(self):
        self.listing_peer(b"x" * 200000)
        r = self.inst.run_as("nobody", ["/bin/sh", "-c", '"$0" -p | head -c1', self.queuectl])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"x", b""))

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

    def test_user_is_told_the_system_is_down(self):
        r = self.run_ctl(["-p"])
        self.assertEqual(r.returncode, 69)
        self.assertIn(b"fatal: Queue report unavailable - mail system is down", r.stderr)

    def test_superuser_lists_the_queue_directly(self):
        program = os.path.join(self.inst.daemon_dir, "queuelist")
        if os.path.lexists(program):
            os.unlink(program)
        with open(program, "w") as f:
            f.write(DIRECT_LISTING)
        os.chmod(program, 0o755)
        r = self.run_ctl(["-p"], user="root")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"warning: Mail system is down -- accessing queue directly", r.stderr)
        self.assertEqual(r.stdout, b"direct listing: -u -S\n")
        r = self.run_ctl(["-p", "-v", "-v"], user="root")
        self.assertTrue(r.stdout.endswith(b"direct listing: -u -S -v -v\n"), r.stdout)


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
        peer = self.listing_peer(b"listing\n")
        for args in (["-f"], ["-s", "example.com"], ["-i", "ABCDEF"]):
            r = self.run_ctl(args, user=user.pw_name)
            self.assertEqual(r.returncode, 77, (args, r.stderr))
            self.assertIn(b"fatal: User %s(%d) is not allowed to flush the mail queue"
                          % (user.pw_name.encode(), user.pw_uid), r.stderr)
        r = self.run_ctl(["-p"], user=user.pw_name)
        self.assertEqual(r.returncode, 77)
        self.assertIn(b"is not allowed to view the mail queue", r.stderr)
        self.assertEqual(peer.connections, 0)
        self.assertEqual(self.triggers(), (b"", b""))
        self.assertEqual(self.inst.service_pids("flush"), [], "no flush request")

    def test_superuser_and_mail_owner_pass(self):
        peer = self.listing_peer(b"listing\n")
        for user in ("root", MAIL_OWNER):
            r = self.run_ctl(["-f"], user=user)
            self.assertEqual((r.returncode, r.stderr), (0, b""), user)
            r = self.run_ctl(["-p"], user=user)
            self.assertEqual((r.returncode, r.stdout), (0, b"listing\n"), user)
        self.assertEqual(self.inst.fifo.wait_for(8), b"FADIFADI")
        self.assertEqual(peer.connections, 2)


class FromMailsubmit(QueuectlCase):
    """mailsubmit's queue modes run the real queuectl."""

    def test_queue_modes(self):
        peer = self.listing_peer(b"the listing\n")
        mailq = os.path.join(self.inst.root, "mailq")
        os.symlink(os.path.join(self.inst.daemon_dir, "mailsubmit"), mailq)
        r = self.inst.run_as("root", [mailq, "-v"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith(b"the listing\n"), r.stdout)
        self.assertEqual(peer.connections, 1)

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
