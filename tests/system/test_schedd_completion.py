"""schedd's completion chain: on queue files whose recipients need no
delivery agent, the bounce log's notice, an empty bounce log, the trace
report and its record, and a failing notice that defers the message and
keeps its log so that the whole chain runs again; with the test delivery
agent, bounces, expiry by the sender's lifetime, the delay warning, the
back-off and a message read in several batches."""

import os
import time
import unittest

from mail_instance import wait_until
from notify_peer import NotifyPeer
from deliver_instance import QUICK, DeliverInstance
from queue_file import records
from schedd_fixture import ScheddInstance, envelope, write_queue_files

NOTIFY_REQ_APPEND = "0"
NOTIFY_REQ_FLUSH = "1"
NOTIFY_REQ_WARN = "2"
NOTIFY_REQ_VERP = "3"
NOTIFY_REQ_TRACE = "5"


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
        self.s.inst.wait_for_log("B1: removed", timeout=30)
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
                s.inst.wait_for_log("V1: removed", timeout=30)
                self.assertEqual([a["nrequest"] for a in peer.of("bounce")], [request])
                s.inst.stop()

    def test_empty_bounce_log_is_removed_without_a_notice(self):
        self.s.write("incoming", "E1", envelope(rcpts=["Da@x.test"]))
        self.bounce_log("E1", "")
        self.s.start()
        self.s.inst.wait_for_log("E1: removed", timeout=30)
        self.assertFalse(os.path.exists(self.s.inst.path("bounce", "E1")))
        self.assertEqual(self.peer.of("bounce"), [])

    def test_record_flag_asks_for_the_trace_report(self):
        self.s.write("incoming", "T1",
                     envelope(rcpts=["Da@x.test"], extra=["Atrace_flags=1024"]))
        self.s.start()
        self.s.inst.wait_for_log("T1: removed", timeout=30)
        traces = self.peer.of("trace")
        self.assertEqual([(a["nrequest"], a["flags"]) for a in traces],
                         [(NOTIFY_REQ_TRACE, "1024")])

    def test_failing_notice_defers_and_the_chain_runs_again(self):
        # The trace report goes out and its record dies; the bounce notice
        # fails, so the message is deferred with its bounce log.
        self.peer.fail("bounce")
        self.s.write("incoming", "F1",
                     envelope(rcpts=["Da@x.test"], extra=["Atrace_flags=1024"],
                              arrival=int(time.time())))
        self.bounce_log("F1")
        self.s.start()
        wait_until(lambda: self.s.files("deferred") == ["F1"], timeout=30, what="F1 deferred")
        self.assertTrue(os.path.exists(self.s.inst.path("bounce", "F1")))
        ahead = os.stat(self.s.inst.path("deferred", "F1")).st_mtime - time.time()
        self.assertGreater(ahead, 250)
        self.assertEqual(len(self.peer.of("bounce")), 1)
        self.assertEqual(len(self.peer.of("trace")), 1)
        self.assertIn(("K", "trace_flags=1024"), records(self.s.inst.path("deferred", "F1")))

        self.peer.fail("bounce", False)
        self.s.trigger("AD")
        self.s.inst.wait_for_log("F1: removed", timeout=30)
        self.assertEqual(len(self.peer.of("bounce")), 2)
        self.assertEqual(len(self.peer.of("trace")), 1)


def requests(peer, service, nrequest):
    return [a for a in peer.of(service) if a["nrequest"] == nrequest]


class DeliveredCompletionTest(unittest.TestCase):
    def instance(self, **settings):
        d = DeliverInstance(self, main_cf=settings)
        d.start()
        return d

    def write(self, d, queue_id, rcpts, sender="sender@example.test", age=0, extra=()):
        write_queue_files(d.inst, "incoming", queue_id,
                          envelope(sender=sender, rcpts=rcpts, extra=list(extra),
                                   arrival=int(time.time()) - age))
        d.trigger("I")

    def test_all_recipients_bounced_one_notice_then_removed(self):
        d = self.instance()
        qid = d.post(["fail-1@example.net", "fail-2@example.net"])
        d.wait_for_log("%s: removed" % qid)
        self.assertEqual(len(requests(d.peer, "bounce", NOTIFY_REQ_APPEND)), 2)
        self.assertEqual(len(requests(d.peer, "bounce", NOTIFY_REQ_FLUSH)), 1)
        self.assertEqual([d.files(q) for q in ("incoming", "active", "deferred")], [[], [], []])

    def test_null_sender_expires_by_the_bounce_lifetime(self):
        d = self.instance(bounce_queue_lifetime="1h", maximal_queue_lifetime="5d")
        self.write(d, "N1", ["defer@example.net"], sender="", age=7200)
        self.write(d, "S1", ["defer@example.net"], age=7200)
        d.wait_for_log("N1: from=<>, status=expired, returned to sender")
        d.wait_for_log("N1: removed")
        flushes = requests(d.peer, "defer", NOTIFY_REQ_FLUSH)
        self.assertEqual([(a["queue_id"], a["flags"]) for a in flushes], [("N1", "2")])
        # A sender's message lives for maximal_queue_lifetime.
        d.wait_for_file("deferred", "S1")
        self.assertNotIn("S1: from=<sender@example.test>, status=expired", d.log_text())

    def test_failed_return_leaves_the_message_deferred(self):
        d = self.instance(bounce_queue_lifetime="1h")
        d.peer.fail("defer")
        self.write(d, "N2", ["defer@example.net"], sender="", age=7200)
        d.wait_for_log("N2: from=<>, status=expired, returned to sender")
        d.wait_for_file("deferred", "N2")
        self.assertNotIn("N2: removed", d.log_text())

    def test_delay_warning_once(self):
        settings = dict(QUICK)
        d = self.instance(**settings)
        self.write(d, "W1", ["defer@example.net"], extra=["W%15d" % (int(time.time()) + 1)])
        path = d.wait_for_file("deferred", "W1")
        warnings = requests(d.peer, "defer", NOTIFY_REQ_WARN)
        self.assertEqual([a["queue_id"] for a in warnings], ["W1"])
        warn = [int(data) for rtype, data in records(path) if rtype == "W"]
        self.assertEqual(warn, [0])
        # The next attempt sends none.
        d.wait_for_log("W1: to=<defer@example.net>", count=2, timeout=30)
        d.wait_for_file("deferred", "W1")
        self.assertEqual(len(requests(d.peer, "defer", NOTIFY_REQ_WARN)), 1)

    def test_back_off_grows_with_the_age(self):
        d = self.instance()
        for qid, age in (("A1", 100), ("A2", 10000)):
            self.write(d, qid, ["defer@example.net"], age=age)
        for qid, ahead in (("A1", 300), ("A2", 4000)):
            path = d.wait_for_file("deferred", qid)
            self.assertAlmostEqual(os.stat(path).st_mtime - time.time(), ahead, delta=15)

    def test_each_batch_sends_its_own_bounce_notice(self):
        # A first batch of 100 (the in-memory recipient limit), a transport
        # with almost no recipient slots to lend, and a batch that goes out
        # as one request: the job cannot read more while it runs, so the
        # chain reads each next batch, after the notice for the bounces of
        # the last one.
        d = self.instance(schedd_message_active_limit="10", schedd_message_recipient_limit="100",
                          smtp_recipient_limit="10", smtp_destination_recipient_limit="0")
        rcpts = ["fail-%d@example.net" % i for i in range(300)]
        self.write(d, "M1", rcpts)
        d.wait_for_log("M1: removed", timeout=120)
        flushes = requests(d.peer, "bounce", NOTIFY_REQ_FLUSH)
        self.assertGreaterEqual(len(flushes), 3)
        self.assertTrue(all(0 < a["log_entries"] <= 100 for a in flushes), flushes)
        self.assertEqual(sum(a["log_entries"] for a in flushes), 300)


if __name__ == "__main__":
    unittest.main()
