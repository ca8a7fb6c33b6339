"""Concurrency feedback and dead destinations in schedd, with the test
delivery agent as "smtp": the window steps that site-level failures (the
agent's hop status) and successes cause, the cohort limit, the deferral
of a dead destination's waiting mail, and its revival by the timer or by
"F". The windows are read from the feedback debug log."""

import re
import time
import unittest

from deliver_instance import DeliverInstance

STEP = re.compile(r"(schedd_queue_(?:un)?throttle): queue (\S+): limit (\d+) window (-?\d+) "
                  r"success \S+ failure \S+ fail_cohorts (\S+)")
SETTINGS = {"destination_concurrency_feedback_debug": "yes",
            "initial_destination_concurrency": "4"}


class ScheddFeedbackTest(unittest.TestCase):
    def instance(self, retry_agent=True, **settings):
        main_cf = dict(SETTINGS)
        main_cf.update(settings)
        d = DeliverInstance(self, main_cf=main_cf, retry_agent=retry_agent)
        d.start()
        return d

    @staticmethod
    def steps(d, queue="example.net"):
        """(operation, window, fail_cohorts) of each feedback step of a
        destination queue."""
        return [(m.group(1), int(m.group(4)), float(m.group(5)))
                for m in map(STEP.search, d.inst.log_texts()) if m and m.group(2) == queue]

    @staticmethod
    def post_each(d, messages):
        """One message per recipient list: each becomes one delivery to
        example.net, answered after the delays its recipients ask for."""
        return [d.post(rcpts) for rcpts in messages]

    @classmethod
    def post_under_way(cls, d, messages):
        """post_each(), then waits until the agent holds each of them as a
        delivery. schedd takes what waits in incoming in directory order,
        not in the order it was posted: mail that must be under way before
        the next is posted goes first, and is waited for."""
        before = len(d.ledger.lines("request"))
        qids = cls.post_each(d, messages)
        d.ledger.wait_for("request", before + len(messages))
        return qids

    def wait_steps(self, d, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        while not predicate(self.steps(d)):
            if time.monotonic() > deadline:
                self.fail("feedback steps: %r\n%s" % (self.steps(d), d.log_text()))
            time.sleep(0.05)
        return self.steps(d)

    def test_third_site_failure_kills_window_four_and_waiting_mail_is_deferred(self):
        d = self.instance(minimal_backoff_time="2s")
        # The long delivery keeps the queue alive; three deliveries end in
        # a site failure a little later, while the two last wait.
        self.post_under_way(d, [["delay8000@example.net"]])
        self.post_under_way(d, [["delay3000@example.net", "hop-%d@example.net" % i]
                                for i in (1, 2, 3)])
        self.post_each(d, [["ok-1@example.net"], ["ok-2@example.net"]])
        steps = self.wait_steps(d, lambda s: any(w == 0 for _, w, _ in s))
        throttles = [(w, c) for op, w, c in steps if op == "schedd_queue_throttle"]
        self.assertEqual(throttles, [(2, 0.25), (1, 0.75), (0, 1.75)])

        # The waiting recipients are deferred with the destination's reason
        # (by the agent running as "retry").
        defers = d.peer.wait_for("defer", 5)
        waiting = {a["recipient"]: a for a in defers if a["recipient"].startswith("ok-")}
        self.assertEqual(sorted(waiting), ["ok-1@example.net", "ok-2@example.net"])
        for a in waiting.values():
            self.assertEqual(a["status"], "4.4.1")
            self.assertEqual(a["reason"], "delivery temporarily suspended: connect timeout")

        # The timer revives it while the long delivery runs: window 1.
        dead_at = len(steps)
        steps = self.wait_steps(d, lambda s: len(s) > dead_at, timeout=10)
        self.assertEqual(steps[dead_at], ("schedd_queue_unthrottle", 1, 0.0))

    def test_a_success_between_failures_ends_the_run(self):
        d = self.instance()
        # Two site failures take the window to 1; the success that follows
        # resets the failed cohorts, so the third no longer kills it.
        self.post_under_way(d, [["delay8000@example.net"],
                                ["delay1000@example.net", "hop-1@example.net"],
                                ["delay1000@example.net", "hop-2@example.net"],
                                ["delay2000@example.net"]])
        self.post_each(d, [["delay1000@example.net", "hop-3@example.net"]])
        steps = self.wait_steps(d, lambda s: sum(op == "schedd_queue_throttle"
                                                 for op, _, _ in s) >= 3)
        self.assertNotIn(0, [w for _, w, _ in steps], steps)
        ops = [op for op, _, _ in steps]
        self.assertEqual(ops[:2], ["schedd_queue_throttle"] * 2, steps)
        self.assertEqual(steps[2][0], "schedd_queue_unthrottle", steps)
        self.assertEqual(steps[2][2], 0.0)

    def test_cohort_limit_zero_never_kills(self):
        d = self.instance(smtp_destination_concurrency_failed_cohort_limit="0")
        self.post_under_way(d, [["delay3000@example.net"]])
        self.post_each(d, [["delay500@example.net", "hop-%d@example.net" % i] for i in range(6)])
        steps = self.wait_steps(d, lambda s: sum(op == "schedd_queue_throttle"
                                                 for op, _, _ in s) >= 6, timeout=30)
        windows = [w for op, w, _ in steps if op == "schedd_queue_throttle"]
        self.assertEqual(min(windows), 1, steps)

    def test_dead_retry_transport_defers_here_and_F_revives(self):
        # Without an agent for "retry", it dies at its first connection:
        # what a dead destination handed to it is deferred as the dead
        # transport's, and while it is dead the waiting mail of the next
        # dead destination is deferred here with that destination's reason.
        d = self.instance(retry_agent=False, initial_destination_concurrency="1")
        self.post_under_way(d, [["delay1000@example.net", "hop-1@example.net"]])
        self.post_each(d, [["ok-1@example.net"]])
        first = [a for a in d.peer.wait_for("defer", 2) if a["recipient"] == "ok-1@example.net"]
        d.wait_for_log("connect to transport private/retry")
        self.assertEqual([(a["status"], a["reason"]) for a in first],
                         [("4.3.0", "mail transport unavailable")])
        self.post_under_way(d, [["delay1000@example.org", "hop-2@example.org"]])
        self.post_each(d, [["ok-2@example.org"]])
        second = d.peer.wait_for("defer", 4)
        self.assertEqual([(a["status"], a["reason"]) for a in second
                          if a["recipient"] == "ok-2@example.org"],
                         [("4.4.1", "delivery temporarily suspended: connect timeout")])

        self.assertEqual(self.steps(d)[-1][:2], ("schedd_queue_throttle", 0))
        count = len(self.steps(d))
        d.trigger("F")
        steps = self.wait_steps(d, lambda s: len(s) > count, timeout=5)
        self.assertEqual(steps[count][:2], ("schedd_queue_unthrottle", 1))


if __name__ == "__main__":
    unittest.main()
