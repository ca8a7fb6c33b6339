"""The error agent (run as "error" and as "retry") and the discard agent,
stand-alone (-S) on queue files of a mini instance with schedd_driver as
the queue manager and the scripted notification peer; then end to end in
a delivery instance, where "retry" takes deferred transports and an
"error:" transport entry bounces."""

import os
import unittest

from agent_driver import drive_agent
from deliver_instance import QUICK, DeliverInstance
from mini_instance import MiniInstance
from notify_peer import NotifyPeer

PLAIN = 0x2  # standard, no mark-done flag: failed recipients are marked anyway


class StandAloneTest(unittest.TestCase):
    def setUp(self):
        self.inst = MiniInstance(self, services=("cleanup", "rewrited"))
        self.inst.start()
        self.peer = NotifyPeer(self.inst)
        self.addCleanup(self.peer.close)

    def post(self, rcpts=("a@example.net", "b@example.net")):
        lines = ["T 1700000000 0", "S alice@example.com"] + ["R " + r for r in rcpts]
        lines += ["M", "N Subject: hi", "N", "N body", "X", "E"]
        answer = self.inst.submit(lines)
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def marks(self, qid):
        return [t for _, t, _, _ in self.inst.dump("incoming", qid) if t in ("R", "D")]

    def run_agent(self, program, service, nexthop, flags=PLAIN, **kwargs):
        qid = self.post()
        self.peer.reports.clear()
        out, logs, rc = drive_agent(self.inst, program, service, qid, flags=flags,
                                    driver_args=["-h", nexthop], **kwargs)
        return qid, out, logs

    def reports(self, service):
        return [(a["recipient"], a["status"], a["reason"]) for a in self.peer.of(service)]

    def test_next_hop_gives_status_and_reason(self):
        cases = [
            # program, service, next hop, report service, status, reason, marked, warning
            ("error", "error", "5.1.1 no such list", "bounce", "5.1.1", "no such list", True,
             None),
            ("error", "error", "  list closed for good", "bounce", "5.0.0",
             "list closed for good", True, None),
            ("error", "error", "5.2.2", "bounce", "5.2.2", "", True, None),
            ("error", "retry", "5.1.1 no such list", "defer", "4.0.0", "no such list", False,
             'defer_append: ignoring dsn code "5.1.1"'),
            ("error", "retry", "4.7.1 later", "defer", "4.7.1", "later", False, None),
            ("error", "retry", "try again tomorrow", "defer", "4.0.0", "try again tomorrow",
             False, None),
            ("discard", "discard", "dropped by policy", "trace", "2.0.0", "dropped by policy",
             False, None),
        ]
        for program, service, nexthop, report, status, reason, marked, warning in cases:
            with self.subTest(service=service, nexthop=nexthop):
                qid, out, logs = self.run_agent(program, service, nexthop,
                                                flags=PLAIN | (0x400 if report == "trace" else 0))
                # A deferral keeps the recipient: the reply is non-zero.
                finished = marked or report == "trace"
                self.assertEqual("final: status=0" in out, finished, out + logs)
                got = self.reports(report)
                self.assertEqual([(r[1], r[2].replace("delivery via none: ", "")) for r in got],
                                 [(status, reason)] * 2, logs)
                self.assertEqual(self.marks(qid), ["D", "D"] if marked else ["R", "R"])
                if warning:
                    self.assertIn(warning, logs)

    def test_discard_marks_only_when_asked_and_logs_sent(self):
        qid, out, logs = self.run_agent("discard", "discard", "2.0.0 gone", flags=0x3)
        self.assertIn("final: status=0", out, logs)
        self.assertEqual(self.marks(qid), ["D", "D"])
        self.assertIn("to=<a@example.net>, relay=none", logs)
        self.assertRegex(logs, r"status=sent \(gone\)")

    def test_soft_bounce_keeps_bounced_recipients(self):
        self.inst.write_main_cf(soft_bounce="yes")
        qid, out, logs = self.run_agent("error", "error", "5.1.1 no such list")
        self.assertIn("final: status=-1", out, logs)
        self.assertEqual(self.reports("bounce"), [])
        self.assertEqual([r[1] for r in self.reports("defer")], ["4.1.1", "4.1.1"])
        self.assertEqual(self.marks(qid), ["R", "R"])

    def test_configuration_errors_stop_the_agent(self):
        for program, service, args, text in [
                ("error", "other", [], "bad error service name: other"),
                ("error", "error", ["extra"], "unexpected command-line argument: extra"),
                ("discard", "discard", ["extra"], "unexpected command-line argument: extra"),
                ("error", "error", [], "empty nexthop hostname")]:
            with self.subTest(service=service, args=args, text=text):
                qid = self.post()
                nexthop = "" if text.startswith("empty") else "x"
                out, logs, rc = drive_agent(self.inst, program, service, qid, agent_args=args,
                                            flags=PLAIN, driver_args=["-h", nexthop])
                self.assertNotEqual(rc, 0)
                self.assertIn(text, logs)
                self.assertEqual(self.marks(qid), ["R", "R"])


class EndToEndTest(unittest.TestCase):
    def test_deferred_transport_goes_through_retry(self):
        d = DeliverInstance(self, main_cf=dict(QUICK, defer_transports="smtp",
                                               minimal_backoff_time="100s",
                                               maximal_backoff_time="200s"))
        d.start()
        qid = d.post(["bob@example.net"])
        d.wait_for_file("deferred", qid)
        reports = [(a["recipient"], a["status"], a["reason"]) for a in d.peer.of("defer")]
        self.assertEqual(reports, [("bob@example.net", "4.3.2", "deferred transport")])
        self.assertEqual(d.ledger.lines("request"), [])
        self.assertRegex(d.log_text(), r"%s: to=<bob@example.net>, relay=none.*"
                         r"status=deferred \(deferred transport\)" % qid)

    def test_error_transport_bounces_to_the_sender(self):
        d = DeliverInstance(self, extra_master_cf="error unix - - n - - error\n")
        table = os.path.join(d.inst.config_dir, "transport")
        with open(table, "w") as f:
            f.write("closed.example error:5.1.1 list closed\n")
        # Dated back: a table younger than a second is read again until it settles.
        os.utime(table, (os.path.getmtime(table) - 10,) * 2)
        d.inst.write_main_cf(transport_maps="texthash:" + table)
        d.start()
        qid = d.post(["x@closed.example", "ok@example.net"])
        d.wait_for_log("%s: removed" % qid)
        bounces = [(a["recipient"], a["status"], a["reason"]) for a in d.peer.of("bounce")
                   if a.get("nrequest") == "0"]
        self.assertEqual(bounces, [("x@closed.example", "5.1.1", "list closed")])
        notices = [a for a in d.peer.of("bounce") if a.get("nrequest") == "1"]
        self.assertEqual([(a["queue_id"], a["sender"]) for a in notices],
                         [(qid, "alice@example.com")])
        self.assertEqual([e["recipient"] for e in d.ledger.lines("rcpt")], ["ok@example.net"])


if __name__ == "__main__":
    unittest.main()
