"""schedd's completion chain on queue files whose recipients need no
delivery agent: the bounce log's notice, an empty bounce log, the trace
report and its record, and a failing notice that defers the message and
keeps its log so that the whole chain runs again."""

import os
import subprocess
import time
import unittest

from mail_instance import TOOLS_DIR, wait_until
from notify_peer import NotifyPeer
from schedd_fixture import ScheddInstance, envelope

NOTIFY_REQ_FLUSH = "1"
NOTIFY_REQ_VERP = "3"
NOTIFY_REQ_TRACE = "5"


def recent(age=0, **kwargs):
    """A queue file's records with an arrival age seconds ago."""
    when = int(time.time()) - age
    lines = envelope(**kwargs)
    return [("T%d 0" % when) if l.startswith("T") else ("c%d" % when) if l.startswith("c")
            else l for l in lines]


class ScheddCompletionTest(unittest.TestCase):
    def setUp(self):
        self.s = ScheddInstance(self)
        self.peer = NotifyPeer(self.s.inst)
        self.addCleanup(self.peer.close)

    def bounce_log(self, queue_id, text="recipient=a@x.test\n"):
        with open(self.s.inst.path("bounce", queue_id), "w") as f:
            f.write(text)

    def test_bounce_log_is_flushed_once_then_the_file_removed(self):
        self.s.write("incoming", "B1", envelope(rcpts=["Da@x.test", "Db@x.test"]))
        self.bounce_log("B1")
        self.s.start()
        self.s.inst.wait_for_log("B1: removed")
        flushes = self.peer.of("bounce")
        self.assertEqual(len(flushes), 1, flushes)
        self.assertEqual(flushes[0]["nrequest"], NOTIFY_REQ_FLUSH)
        self.assertEqual(flushes[0]["queue_id"], "B1")
        self.assertEqual(flushes[0]["flags"], "0")
        self.assertEqual(flushes[0]["sender"], "sender@example.test")
        self.assertEqual(self.peer.of("defer") + self.peer.of("trace"), [])

    def test_verp_message_is_bounced_per_recipient_unless_disabled(self):
        for disabled, request in (("no", NOTIFY_REQ_VERP), ("yes", NOTIFY_REQ_FLUSH)):
            with self.subTest(disable_verp_bounces=disabled):
                s = ScheddInstance(self, main_cf={"disable_verp_bounces": disabled})
                peer = NotifyPeer(s.inst)
                self.addCleanup(peer.close)
                s.write("incoming", "V1", envelope(rcpts=["Da@x.test"], extra=["V+="]))
                with open(s.inst.path("bounce", "V1"), "w") as f:
                    f.write("x\n")
                s.start()
                s.inst.wait_for_log("V1: removed")
                self.assertEqual([a["nrequest"] for a in peer.of("bounce")], [request])
                s.inst.stop()

    def test_empty_bounce_log_is_removed_without_a_notice(self):
        self.s.write("incoming", "E1", envelope(rcpts=["Da@x.test"]))
        self.bounce_log("E1", "")
        self.s.start()
        self.s.inst.wait_for_log("E1: removed")
        self.assertFalse(os.path.exists(self.s.inst.path("bounce", "E1")))
        self.assertEqual(self.peer.of("bounce"), [])

    def test_record_flag_asks_for_the_trace_report(self):
        self.s.write("incoming", "T1",
                     envelope(rcpts=["Da@x.test"], extra=["Atrace_flags=1024"]))
        self.s.start()
        self.s.inst.wait_for_log("T1: removed")
        traces = self.peer.of("trace")
        self.assertEqual([(a["nrequest"], a["flags"]) for a in traces],
                         [(NOTIFY_REQ_TRACE, "1024")])

    def test_failing_notice_defers_and_the_chain_runs_again(self):
        # The trace report goes out and its record dies; the bounce notice
        # fails, so the message is deferred with its bounce log.
        self.peer.fail("bounce")
        self.s.write("incoming", "F1",
                     recent(rcpts=["Da@x.test"], extra=["Atrace_flags=1024"]))
        self.bounce_log("F1")
        self.s.start()
        wait_until(lambda: self.s.files("deferred") == ["F1"], what="F1 deferred")
        self.assertTrue(os.path.exists(self.s.inst.path("bounce", "F1")))
        ahead = os.stat(self.s.inst.path("deferred", "F1")).st_mtime - time.time()
        self.assertGreater(ahead, 250)
        self.assertEqual(len(self.peer.of("bounce")), 1)
        self.assertEqual(len(self.peer.of("trace")), 1)
        dump = subprocess.run([os.path.join(TOOLS_DIR, "record_dump"),
                               self.s.inst.path("deferred", "F1")],
                              capture_output=True, text=True, check=True).stdout
        records = [tuple(line.split(" ", 3)[1::2]) for line in dump.splitlines()]
        self.assertIn(("K", "trace_flags=1024"), records)

        self.peer.fail("bounce", False)
        self.s.trigger("AD")
        self.s.inst.wait_for_log("F1: removed")
        self.assertEqual(len(self.peer.of("bounce")), 2)
        self.assertEqual(len(self.peer.of("trace")), 1)


if __name__ == "__main__":
    unittest.main()
