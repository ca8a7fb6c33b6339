"""schedd and agents that fail: an agent that closes before its ready
status makes the transport dead until "F" or transport_retry_time, an
agent that exits mid-delivery gives "unknown mail transport error", and
congestion warnings come once per interval (never with helpful_warnings
off)."""

import re
import time
import unittest

from deliver_instance import DeliverInstance

RETRY_TIME = 2  # transport_retry_time of the revival test, seconds
RATE_DELAY = 2  # smtp_destination_rate_delay of the rate test, seconds

# Deferred mail stays in "deferred" unless a test asks for it.
STAY = {"minimal_backoff_time": "100s", "maximal_backoff_time": "200s"}


class ScheddDeliverFailureTest(unittest.TestCase):
    def start(self, main_cf=None, **kwargs):
        d = DeliverInstance(self, main_cf=dict(STAY, **(main_cf or {})), **kwargs)
        d.start()
        return d

    def unavailable(self, d, rcpt):
        """The message of rcpt, deferred because the agent closed early."""
        d.close_before_ready()
        qid = d.post([rcpt])
        d.wait_for_file("deferred", qid)
        d.reopen()
        reports = [(a["recipient"], a["status"], a["reason"]) for a in d.peer.of("defer")]
        self.assertIn((rcpt, "4.3.0", "mail transport unavailable"), reports)
        self.assertGreaterEqual(len(d.ledger.lines("closed")), 1)
        self.assertEqual(self.smtp_requests(d), [])
        return qid

    @staticmethod
    def smtp_requests(d):
        return [r for r in d.ledger.lines("request") if r["service"] == "smtp"]

    def test_closed_before_ready_transport_dead_until_F(self):
        d = self.start()
        qid = self.unavailable(d, "bob@example.net")
        closed = len(d.ledger.lines("closed"))
        # Still dead: the next attempt defers without asking an agent.
        d.trigger("AD")
        d.peer.wait_for("defer", 2)
        d.wait_for_file("deferred", qid)
        self.assertEqual(len(d.ledger.lines("closed")), closed)
        self.assertEqual(self.smtp_requests(d), [])
        # "F" revives it.
        d.trigger("FADI")
        d.wait_for_log("%s: removed" % qid)
        self.assertEqual([(e["recipient"], e["result"]) for e in d.ledger.lines("rcpt")],
                         [("bob@example.net", "done")])
        # Both deferrals went through the error agent running as "retry".
        self.assertEqual(len(re.findall(r"%s: to=<bob@example\.net>, relay=none, .*"
                                        r"status=deferred \(mail transport unavailable\)" % qid,
                                        d.log_text())), 2)

    def test_slow_closed_before_ready_transport_revived_after_retry_time(self):
        d = self.start({"transport_retry_time": "%ds" % RETRY_TIME})
        qid = self.unavailable(d, "bob@example.net")
        # Asked again and again, the message goes out once the transport
        # revives.
        removed = "%s: removed" % qid
        deadline = time.monotonic() + 20
        while True:
            d.trigger("AD")
            try:
                d.wait_for_log(removed, timeout=0.5)
                break
            except AssertionError:
                self.assertLess(time.monotonic(), deadline, d.log_text())
        # Not before the retry time since the agent closed, less the up to
        # one second that whole-second timers may cut from it.
        died = float(d.ledger.lines("closed")[-1]["time"])
        requests = self.smtp_requests(d)
        self.assertEqual(len(requests), 1)
        self.assertGreater(float(requests[0]["time"]) - died, RETRY_TIME - 1)

    def test_exit_mid_delivery_defers_with_unknown_transport_error(self):
        d = self.start()
        qid = d.post(["bob@example.net", "exit@example.net"])
        d.wait_for_file("deferred", qid)
        d.wait_for_log("transport smtp failure -- see a previous warning/fatal/panic logfile "
                       "record for the problem description")
        reports = [(a["recipient"], a["status"], a["reason"]) for a in d.peer.of("defer")]
        self.assertIn(("exit@example.net", "4.3.0", "unknown mail transport error"), reports)
        # What the agent marked done before it died stays done.
        records = d.inst.dump("deferred", qid)
        self.assertEqual(sorted((r[1], r[3]) for r in records if r[1] in "RD"),
                         [("D", "bob@example.net"), ("R", "exit@example.net")])

    def congestion(self, **settings):
        d = self.start(dict({"schedd_message_active_limit": "10", "schedd_clog_warn_time": "60s",
                             "smtp_destination_concurrency_limit": "1"}, **settings))
        qids = [d.post(["delay300-%d@example.net" % n]) for n in range(6)]
        d.wait_for_log("%s: removed" % qids[-1], timeout=30)
        return d.log_text()

    def test_congestion_warning_once_per_interval(self):
        log = self.congestion()
        self.assertEqual(log.count("mail for example.net is using up "), 1, log)
        for line in ("you may need to increase the main.cf smtp_destination_concurrency_limit "
                     "from 1",
                     "please avoid flushing the whole queue when you have",
                     "lots of deferred mail, that is bad for performance",
                     "to turn off these warnings specify: schedd_clog_warn_time = 0"):
            self.assertIn(line, log)

    def test_no_congestion_warning_with_helpful_warnings_off(self):
        log = self.congestion(helpful_warnings="no")
        self.assertNotIn("is using up", log)


class ScheddRateDelayTest(unittest.TestCase):
    def test_slow_rate_delay_one_at_a_time_two_seconds_apart(self):
        d = DeliverInstance(self, main_cf={"smtp_destination_rate_delay": "%ds" % RATE_DELAY,
                                           "smtp_destination_concurrency_limit": "10"})
        d.start()
        qids = [d.post(["bob%d@example.net" % n]) for n in range(3)]
        for qid in qids:
            d.wait_for_log("%s: removed" % qid, timeout=30)
        starts = sorted(float(r["time"]) for r in d.ledger.lines("request"))
        ends = sorted(float(r["time"]) for r in d.ledger.lines("final"))
        self.assertEqual((len(starts), len(ends)), (3, 3))
        # One delivery at a time, and after each the destination waits the
        # rate delay: timers count whole seconds, so the wait may come out
        # up to one second short, never more.
        pauses = [start - end for end, start in zip(ends, starts[1:])]
        self.assertTrue(all(p > RATE_DELAY - 1 for p in pauses), (starts, ends))


if __name__ == "__main__":
    unittest.main()
