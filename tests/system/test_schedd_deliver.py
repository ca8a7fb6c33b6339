"""schedd hands mail to delivery agents (the test agent) and deals with
their replies: incoming -> active -> removed, deferred files and their
back-off, the request attributes and flags, the VERP sender, the "local"
limits, session-caching hints, 12000 recipients in batches, and a hop
status that suspends a destination."""

import os
import time
import unittest

from deliver_instance import MYHOSTNAME, QUICK, DeliverInstance


def rcpts_of(entries):
    return sorted(e["recipient"] for e in entries)


class ScheddDeliverTest(unittest.TestCase):
    def start(self, main_cf=None, **kwargs):
        d = DeliverInstance(self, main_cf=main_cf, **kwargs)
        d.start()
        self.d = d
        return d

    def test_incoming_active_removed(self):
        d = self.start()
        qid = d.post(["bob@example.net", "carol@example.net", "dave@example.org"])
        d.wait_for_log("%s: removed" % qid)
        log = d.log_text()
        self.assertRegex(log, r"%s: from=<alice@example\.com>, size=\d+, nrcpt=3 \(queue active\)"
                         % qid)
        self.assertLess(log.index("(queue active)"), log.index("%s: removed" % qid))
        self.assertEqual(d.files("incoming") + d.files("active") + d.files("deferred"), [])
        requests = d.ledger.lines("request")
        self.assertEqual(sorted((r["nexthop"], r["recipient_count"]) for r in requests),
                         [("example.net", "2"), ("example.org", "1")])
        self.assertEqual(rcpts_of(d.ledger.lines("rcpt")),
                         ["bob@example.net", "carol@example.net", "dave@example.org"])

    def test_deferred_file_waits_for_its_backoff(self):
        d = self.start({"minimal_backoff_time": "100s", "maximal_backoff_time": "200s"})
        qid = d.post(["bob@example.net", "defer@example.net"])
        path = d.wait_for_file("deferred", qid)
        ahead = os.stat(path).st_mtime - time.time()
        self.assertTrue(95 < ahead <= 100, ahead)
        # The delivered recipient is done in the file, the deferred one not.
        records = d.inst.dump("deferred", qid)
        self.assertEqual(sorted((r[1], r[3]) for r in records if r[1] in "RD"),
                         [("D", "bob@example.net"), ("R", "defer@example.net")])
        (defer,) = d.peer.wait_for("defer")
        self.assertEqual((defer["recipient"], defer["status"]), ("defer@example.net", "4.0.0"))
        self.assertNotIn("%s: removed" % qid, d.log_text())

    def test_deferred_recipient_is_tried_again_and_only_it(self):
        d = self.start(dict(QUICK))
        qid = d.post(["bob@example.net", "defer@example.net"])
        d.ledger.wait_for("rcpt", 3, where=lambda e: e["queue_id"] == qid)
        tries = [e["recipient"] for e in d.ledger.lines("rcpt")]
        self.assertEqual(tries.count("bob@example.net"), 1)
        self.assertGreaterEqual(tries.count("defer@example.net"), 2)

    def test_request_attributes_and_flags(self):
        d = self.start()
        qid = d.post(["bob@example.net"], envelope=["A log_client_name=client.example",
                                                   "A log_client_address=192.0.2.1",
                                                   "A log_client_port=2525",
                                                   "A log_protocol_name=ESMTP",
                                                   "A log_helo_name=helo.example",
                                                   "A rewrite_context=remote",
                                                   "A log_ident=ident-1",
                                                   "A envelope_id=ENV-1"])
        (req,) = d.ledger.wait_for("request")
        self.assertEqual(req["queue_name"], "active")
        self.assertEqual(req["queue_id"], qid)
        self.assertEqual(req["flags"], "0x3")
        self.assertEqual(req["nexthop"], "example.net")
        self.assertEqual(req["sender"], "alice@example.com")
        self.assertEqual(req["recipient_count"], "1")
        self.assertEqual(req["log_ident"], "ident-1")
        want = {"log_client_name": "client.example", "log_client_address": "192.0.2.1",
                "log_client_port": "2525", "log_protocol_name": "ESMTP",
                "log_helo_name": "helo.example", "rewrite_context": "remote",
                "envelope_id": "ENV-1"}
        self.assertEqual({k: req[k] for k in want}, want, req)
        self.assertGreater(int(req["offset"]), 0)
        self.assertGreater(int(req["size"]), 0)
        self.assertGreater(float(req["incoming_arrival"]), 0)
        self.assertGreaterEqual(float(req["active_arrival"]), float(req["incoming_arrival"]))
        for member in ("conn_setup_done", "deliver_done"):
            self.assertEqual(req[member], "0.000000")
        self.assertEqual(req["reuse_count"], "0")

    def test_inspector_clears_mark_done_and_trace_bits_pass(self):
        d = self.start()
        q1 = d.post(["bob@example.net"], envelope=["I inspect:localhost"])
        q2 = d.post(["carol@example.net"], envelope=["A trace_flags=1024"])
        d.ledger.wait_for("request", 2)
        flags = {r["queue_id"]: int(r["flags"], 16) & ~0x1800 for r in d.ledger.lines("request")}
        self.assertEqual(flags, {q1: 0x2, q2: 0x403})

    def test_verp_sender_for_the_one_recipient(self):
        d = self.start()
        qid = d.post(["bob@example.net", "carol@example.net"], envelope=["V +="])
        reqs = d.ledger.wait_for("request", 2)
        self.assertEqual(sorted((r["recipient_count"], r["sender"]) for r in reqs),
                         [("1", "alice+bob=example.net@example.com"),
                          ("1", "alice+carol=example.net@example.com")])
        d.wait_for_log("%s: removed" % qid)

    def test_local_runs_two_at_a_time_one_recipient_each(self):
        d = self.start(transports=("smtp", "local"))
        rcpt = "delay400@" + MYHOSTNAME
        qids = [d.post([rcpt]) for _ in range(5)]
        qids.append(d.post(["a@" + MYHOSTNAME, "b@" + MYHOSTNAME, "c@" + MYHOSTNAME]))
        for qid in qids:
            d.wait_for_log("%s: removed" % qid, timeout=30)
        reqs = [r for r in d.ledger.lines("request") if r["service"] == "local"]
        self.assertEqual([r["recipient_count"] for r in reqs], ["1"] * 8)
        # One destination queue per recipient; each request of delay400
        # ends with the next final line of its agent.
        finals = d.ledger.lines("final")
        spans = []
        for r in reqs:
            if r["queue_id"] in qids[:5]:
                end = min(float(f["time"]) for f in finals
                          if f["pid"] == r["pid"] and float(f["time"]) >= float(r["time"]))
                spans.append((float(r["time"]), end))
        most = max(sum(1 for s in spans if s[0] <= t < s[1]) for t, _ in spans)
        self.assertEqual(most, 2, spans)

    def test_back_to_back_deliveries_allow_session_caching(self):
        d = self.start({"smtp_destination_concurrency_limit": "1"})
        # The first delivery lasts long enough for the others to queue up
        # behind it, however slowly they are posted.
        qids = [d.post(["delay3000@example.net"])]
        qids += [d.post(["bob%d@example.net" % n]) for n in range(3)]
        for qid in qids:
            d.wait_for_log("%s: removed" % qid)
        flags = [int(r["flags"], 16) for r in d.ledger.lines("request")]
        self.assertEqual(flags[0] & 0x1800, 0, flags)
        self.assertIn(0x1803, flags, flags)

    def test_hop_status_replies_defer_the_message(self):
        d = self.start({"minimal_backoff_time": "100s"})
        for word in ("hop", "hopbad"):
            qid = d.post(["%s@example.net" % word, "bob@example.org"])
            d.wait_for_file("deferred", qid)
        self.assertEqual(sorted(a["recipient"] for a in d.peer.of("defer")),
                         ["hop@example.net", "hopbad@example.net"])
        self.assertNotIn("panic", d.log_text())

    @unittest.skipUnless(os.environ.get("VANTREL_SLOW_TESTS", "1") == "1", "slow")
    def test_slow_12000_recipients_in_batches_each_once(self):
        d = self.start({"smtp_destination_recipient_limit": "50"})
        rcpts = ["user%d@example.net" % n for n in range(12000)]
        qid = d.post(rcpts)
        d.wait_for_log("%s: removed" % qid, timeout=120)
        counts = [int(r["recipient_count"]) for r in d.ledger.lines("request")]
        self.assertTrue(all(c <= 50 for c in counts), counts)
        self.assertEqual(sum(counts), 12000)
        delivered = [e["recipient"] for e in d.ledger.lines("rcpt")]
        self.assertEqual(len(delivered), 12000)
        self.assertEqual(set(delivered), set(rcpts))


if __name__ == "__main__":
    unittest.main()
