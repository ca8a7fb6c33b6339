"""The set-gid posting command dropq, run by a temporary account on raw
record streams in a mini instance: what becomes a maildrop file, what is
refused, and that nothing unfinished stays behind."""

import os
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from attr_peer import split_attrs  # noqa: E402
from mail_instance import wait_until  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from queue_file import encode_records  # noqa: E402
from system_accounts import temporary_account  # noqa: E402

ENVELOPE = [("S", "alice"), ("R", "bob@example.test"), ("M", "")]
CONTENT = [("N", "Subject: t"), ("N", ""), ("N", "x"), ("X", ""), ("E", "")]


def replies(stdout):
    """The attribute lists that dropq printed, in order."""
    lists = []
    while True:
        attrs, stdout = split_attrs(stdout)
        if attrs is None:
            return lists
        lists.append(attrs)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class DropqCase(unittest.TestCase):

    def setUp(self):
        self.inst = MiniInstance(self, services=(), main_cf=self.settings())
        self.user = temporary_account(self, "dq%d" % (os.getpid() % 100000),
                                      os.path.join(self.inst.root, "home"))

    def settings(self):
        return {}

    def dropq(self, records=None, raw=None, args=()):
        data = raw if raw is not None else encode_records(records)
        return self.inst.run_as(self.user.pw_name, [os.path.join(self.inst.daemon_dir, "dropq")]
                                + list(args), input=data)

    def maildrop(self):
        return self.inst.queue_ids("maildrop")


class Accepted(DropqCase):

    def test_message_becomes_a_complete_file_of_the_user(self):
        r = self.dropq([("A", "rewrite_context=local"), ("F", "Alice A")] + ENVELOPE + CONTENT)
        self.assertEqual(r.returncode, 0, r.stderr)
        head, tail = replies(r.stdout)
        self.assertEqual(tail, {"status": "0", "reason": ""})
        self.assertEqual(self.maildrop(), [head["queue_id"]])
        path = self.inst.path("maildrop", head["queue_id"])
        st = os.stat(path)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                         (self.user.pw_uid, self.inst.setgid_gid, 0o744))
        recs = [(t, d) for _, t, _, d in self.inst.dump("maildrop", head["queue_id"])]
        self.assertEqual(recs[0][0], "T")
        sec, usec = recs[0][1].split()
        self.assertLessEqual(abs(int(sec) - time.time()), 60)
        self.assertLess(int(usec), 1000000)
        self.assertEqual(recs[1:], [("A", "rewrite_context=local"), ("F", "Alice A")]
                         + ENVELOPE + CONTENT)
        self.assertEqual(self.inst.pickup_fifo.wait_for(1), b"W")

    def test_attributes_a_user_may_not_set_are_dropped(self):
        r = self.dropq([("A", "trace_flags=256"), ("A", "encoding=binary"),
                        ("A", "trace_flags=512"), ("A", "client_address=10.1.1.1")]
                       + ENVELOPE + CONTENT)
        self.assertEqual(r.returncode, 0, r.stderr)
        uid = self.user.pw_uid
        self.assertEqual([line for line in r.stderr.decode().splitlines()], [
            "dropq: warning: uid=%d: ignoring attribute record: trace_flags=256" % uid,
            "dropq: warning: uid=%d: ignoring attribute record: encoding=binary" % uid,
            "dropq: warning: uid=%d: ignoring attribute record: client_address=10.1.1.1" % uid,
        ])
        queue_id = replies(r.stdout)[0]["queue_id"]
        attrs = [d for _, t, _, d in self.inst.dump("maildrop", queue_id) if t == "A"]
        self.assertEqual(attrs, ["trace_flags=512"])

    def test_verbose_option_of_an_ordinary_user_is_ignored(self):
        r = self.dropq(ENVELOPE + CONTENT, args=["-v"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")


class Refused(DropqCase):

    def assert_nothing_left(self, r, status, stderr=None):
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertEqual(self.maildrop(), [])
        if stderr is not None:
            self.assertEqual(r.stderr.decode().splitlines(), stderr)

    def test_streams_that_leave_no_file(self):
        uid = self.user.pw_uid
        cases = [
            ("end after the content record", ENVELOPE, []),
            ("arrival time from the client", [("T", "1 0")] + ENVELOPE + CONTENT,
             ["dropq: fatal: uid=%d: unexpected record type: 84" % uid]),
            ("recipient in the content", ENVELOPE + [("N", "x"), ("R", "c")] + CONTENT,
             ["dropq: fatal: uid=%d: unexpected record type: 82" % uid]),
        ]
        for what, records, stderr in cases:
            with self.subTest(what):
                r = self.dropq(records)
                lists = replies(r.stdout)
                self.assertEqual(list(lists[0]), ["queue_id"], what)
                self.assertEqual(len(lists), 1, "nothing after the queue id: %r" % lists)
                self.assert_nothing_left(r, 1, stderr)

    def test_no_sender_is_a_protocol_error(self):
        r = self.dropq([("R", "bob"), ("M", "")] + CONTENT)
        self.assertEqual(replies(r.stdout)[1], {"status": "1", "reason": ""})
        self.assert_nothing_left(r, 1)

    def test_untrusted_configuration_directory(self):
        r = self.dropq(ENVELOPE + CONTENT, args=["-c", self.inst.root])
        self.assertEqual(r.stdout, b"")
        self.assertIn("dropq: error: untrusted configuration directory name: %s"
                      % self.inst.root, r.stderr.decode())
        self.assert_nothing_left(r, 1)

    def test_sigterm_mid_stream_leaves_nothing(self):
        self.inst.trust_config_dir()
        self.inst._start_log()
        env = dict(os.environ, MAIL_CONFIG=self.inst.config_dir)
        p = subprocess.Popen(self.inst._namespace_wrap(
            [os.path.join(self.inst.daemon_dir, "dropq")], self.user.pw_name),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.addCleanup(p.kill)
        p.stdin.write(encode_records(ENVELOPE + [("N", "half")]))
        p.stdin.flush()
        wait_until(lambda: self.maildrop(), what="the maildrop file")
        # dropq runs as the user, below the namespace wrapper's processes.
        pids = [int(x) for x in subprocess.run(["pgrep", "-u", str(self.user.pw_uid), "-x",
                                                "dropq"], capture_output=True,
                                               text=True).stdout.split()]
        self.assertEqual(len(pids), 1, pids)
        os.kill(pids[0], signal.SIGTERM)
        self.assertEqual(p.wait(30), signal.SIGTERM)
        for stream in (p.stdin, p.stdout, p.stderr):
            stream.close()
        self.assertEqual(self.maildrop(), [])


class TooBig(DropqCase):

    def settings(self):
        return {"message_size_limit": "20000"}

    def test_message_over_the_size_limit(self):
        lines = [("N", "y" * 1000)] * 40
        r = self.dropq(ENVELOPE + lines + CONTENT)
        self.assertEqual(replies(r.stdout)[1], {"status": "4", "reason": ""})
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertEqual(self.maildrop(), [])


if __name__ == "__main__":
    unittest.main()
