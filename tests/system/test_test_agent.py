"""The test delivery agent under the master, on queue files the cleanup
service wrote, with schedd_driver playing the queue manager and the
scripted notification peer: each recipient word, the mark-done flag, the
request attributes in the ledger, and a connection closed before the
ready status."""

import os
import stat
import subprocess
import time
import unittest

from agent_ledger import AgentLedger, agent_line
from mini_instance import MiniInstance
from notify_peer import NotifyPeer

FLAGS = 0x1 | 0x2  # mark done, standard


class TestAgentTest(unittest.TestCase):
    def setUp(self):
        # Outside the instance's tree: the agent checks it as the mail owner.
        self.close_flag = "/tmp/test-agent-close-%d-%d" % (os.getpid(), id(self))
        self.inst = MiniInstance(self, master_cf=agent_line("smtp", args="close_if=" + self.close_flag)
                                 + agent_line("retry", args="mode=retry"))
        self.inst.start()
        self.peer = NotifyPeer(self.inst)
        self.addCleanup(self.peer.close)
        self.ledger = AgentLedger(self.inst)

    def post(self, rcpts, sender="alice@example.com"):
        lines = ["T 1700000000 0", "S " + sender] + ["R " + r for r in rcpts]
        lines += ["M", "N Subject: hi", "N", "N body", "X", "E"]
        answer = self.inst.submit(lines)
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def deliver(self, queue_id, flags=FLAGS, extra=(), service="smtp"):
        """One request for every recipient of the message; the driver's
        output lines."""
        records = self.inst.dump("incoming", queue_id)
        types = [r[1] for r in records]
        data_offset = records[types.index("M") + 1][0]
        rcpts = ["%d:%s" % (r[0], r[3]) for r in records if r[1] == "R"]
        r = subprocess.run([self.inst.tool("schedd_driver"), "-q", "incoming", "-o",
                            str(data_offset), "-f", str(flags), "-h", "example.net"] + list(extra)
                           + [self.inst.path("private", service), queue_id] + rcpts,
                           capture_output=True, text=True, timeout=60)
        return r.stdout.splitlines()

    def marks(self, queue_id):
        """{recipient: record type} of the queue file."""
        return {r[3]: r[1] for r in self.inst.dump("incoming", queue_id) if r[1] in "RD"}

    def test_each_word_and_its_reports(self):
        rcpts = ["bob@example.net", "defer-1@example.net", "fail@example.net",
                 "Delay300@example.net"]
        qid = self.post(rcpts)
        out = self.deliver(qid)
        self.assertEqual(out, ["initial: status=0", "final: status=-1 reason= dsn="])
        self.assertEqual(self.marks(qid), {"bob@example.net": "D", "defer-1@example.net": "R",
                                           "fail@example.net": "D",
                                           "Delay300@example.net": "D"})
        results = [(e["recipient"], e["result"]) for e in self.ledger.lines("rcpt")]
        self.assertEqual(results, [("bob@example.net", "done"), ("defer-1@example.net", "defer"),
                                   ("fail@example.net", "fail"), ("Delay300@example.net", "done")])
        delay = [e for e in self.ledger.lines("rcpt") if e["recipient"].startswith("Delay")][0]
        fail = [e for e in self.ledger.lines("rcpt") if e["recipient"].startswith("fail")][0]
        self.assertGreaterEqual(float(delay["time"]) - float(fail["time"]), 0.29)
        (defer,) = self.peer.of("defer")
        self.assertEqual((defer["recipient"], defer["status"]), ("defer-1@example.net", "4.0.0"))
        (bounce,) = self.peer.of("bounce")
        self.assertEqual((bounce["recipient"], bounce["status"]), ("fail@example.net", "5.1.1"))
        (final,) = self.ledger.lines("final")
        self.assertEqual((final["queue_id"], final["status"]), (qid, "-1"))

    def test_request_attributes_in_the_ledger(self):
        qid = self.post(["bob@example.net"])
        self.deliver(qid, flags=FLAGS | 0x400 | 0x1800, extra=["-s", "alice@example.com"])
        (req,) = self.ledger.lines("request")
        want = {"flags": "0x1c03", "queue_name": "incoming", "queue_id": qid,
                "nexthop": "example.net", "sender": "alice@example.com", "encoding": "",
                "envelope_id": "", "ret_flags": "0", "log_client_name": "localhost",
                "log_client_address": "127.0.0.1", "log_client_port": "25",
                "log_protocol_name": "ESMTP", "log_helo_name": "client.example",
                "sasl_method": "", "sasl_username": "", "sasl_sender": "", "log_ident": qid,
                "rewrite_context": "remote", "recipient_count": "1",
                "conn_setup_done": "0.000000", "deliver_done": "0.000000", "reuse_count": "0"}
        self.assertEqual({k: req.get(k) for k in want}, want)
        self.assertGreater(float(req["agent_handoff"]), 0)
        # Record (0x400) sends the success to the trace service too.
        self.assertEqual([t["recipient"] for t in self.peer.wait_for("trace")], ["bob@example.net"])

    def test_without_mark_done_the_file_is_unchanged(self):
        qid = self.post(["bob@example.net", "fail@example.net"])
        out = self.deliver(qid, flags=0x2)
        self.assertEqual(out[-1], "final: status=0 reason= dsn=")
        self.assertEqual(set(self.marks(qid).values()), {"R"})

    def test_hop_status_goes_back_in_the_reply(self):
        for word, code in (("hop", "4.4.1"), ("hopbad", "bogus")):
            with self.subTest(word=word):
                qid = self.post(["%s@example.net" % word, "bob@example.net"])
                out = self.deliver(qid)
                self.assertEqual(out[-1], "final: status=-1 reason=connect timeout dsn=" + code)
                self.assertEqual(self.marks(qid), {"%s@example.net" % word: "R",
                                                   "bob@example.net": "D"})

    def test_exit_mid_delivery_sends_no_reply(self):
        qid = self.post(["bob@example.net", "exit@example.net", "carol@example.net"])
        out = self.deliver(qid)
        self.assertEqual(out, ["initial: status=0", "final: (eof)"])
        self.assertEqual(self.marks(qid), {"bob@example.net": "D", "exit@example.net": "R",
                                           "carol@example.net": "R"})
        self.assertEqual([e["result"] for e in self.ledger.lines("rcpt")], ["done", "exit"])
        self.assertEqual(self.ledger.lines("final"), [])

    def test_retry_role_defers_with_the_next_hop_as_status(self):
        qid = self.post(["bob@example.net", "fail@example.net"])
        out = self.deliver(qid, extra=["-h", "4.3.0 mail transport unavailable"],
                           service="retry")
        self.assertEqual(out[-1], "final: status=-1 reason= dsn=")
        reports = [(a["recipient"], a["status"], a["reason"]) for a in self.peer.of("defer")]
        self.assertEqual(reports, [("bob@example.net", "4.3.0", "mail transport unavailable"),
                                   ("fail@example.net", "4.3.0", "mail transport unavailable")])
        self.assertEqual(set(self.marks(qid).values()), {"R"})

    def test_corrupt_marks_the_file(self):
        qid = self.post(["corrupt@example.net"])
        out = self.deliver(qid)
        self.assertEqual(out[-1], "final: status=-1 reason= dsn=")
        mode = stat.S_IMODE(os.stat(self.inst.queue_file("incoming", qid)).st_mode)
        self.assertEqual(mode, 0o400)

    def test_close_before_ready_while_the_flag_file_exists(self):
        qid = self.post(["bob@example.net"])
        open(self.close_flag, "w").close()
        try:
            self.assertEqual(self.deliver(qid), ["initial: (eof)"])
        finally:
            os.unlink(self.close_flag)
        self.assertEqual(len(self.ledger.lines("closed")), 1)
        self.assertEqual(self.ledger.lines("request"), [])
        self.assertEqual(self.deliver(qid)[-1], "final: status=0 reason= dsn=")


if __name__ == "__main__":
    unittest.main()
