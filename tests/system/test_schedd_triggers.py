"""Wake-up letters, scans that restart, message-flow tokens, and a queue
manager killed while it admits mail. The files come from the cleanup
service; a slowed scripted resolver makes scans last long enough for
requests to arrive during them."""

import os
import re
import signal
import socket
import time
import unittest

from schedd_fixture import ScheddInstance


def wait_until(predicate, timeout=30, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class ScheddTriggerTest(unittest.TestCase):
    def test_whole_queue_flush(self):
        s = ScheddInstance(self, verbose=True, main_cf={"defer_transports": "slow"})
        s.start(schedd=False)
        qid = s.submit(["a@filtered.test"])
        s.move(qid, "incoming", "deferred", ahead=3000)
        s.start_schedd()
        s.inst.wait_for_log("done deferred queue scan")
        self.assertEqual(s.files("deferred"), [qid])
        start = len(s.inst.log_texts())
        s.trigger("FADI")
        s.inst.wait_for_log("%s: from=<" % qid, start=start)
        s.inst.wait_for_log("end sorted recipient list", start=start)
        log = s.inst.log_texts()[start:]
        self.assertEqual(sum("schedd_enable_all" in t for t in log), 2)
        self.assertTrue(any("start incoming queue scan" in t for t in log))
        self.assertTrue(any("start deferred queue scan" in t for t in log))
        # defer_transports does not apply to the messages of this scan.
        self.assertTrue(any("schedd_message_sort: a@filtered.test slow filtered.test" in t
                            for t in log), "\n".join(log))

    def test_deferred_request_during_a_scan_restarts_it_once(self):
        s = ScheddInstance(self, verbose=True, resolver_delay=0.03)
        s.start(schedd=False)
        ids = s.submit_many([["a%d@x.test" % i] for i in range(100)])
        for qid in ids:
            s.move(qid, "incoming", "deferred")
        s.start_schedd()
        s.inst.wait_for_log("start deferred queue scan")
        s.inst.wait_for_log("(queue active)", count=2)
        s.trigger("DD")
        s.trigger("D")
        s.inst.wait_for_log("done deferred queue scan", timeout=60)
        texts = s.inst.log_texts()
        restarts = [t for t in texts if "restart deferred queue scan" in t]
        self.assertEqual(len(restarts), 1, "\n".join(restarts))
        self.assertEqual(s.files("deferred"), [])

    def test_ignore_time_during_a_scan_holds_for_it_and_the_next(self):
        s = ScheddInstance(self, verbose=True, resolver_delay=0.05)
        s.start(schedd=False)
        due = s.submit_many([["d%d@x.test" % i] for i in range(40)])
        later = s.submit_many([["l%d@x.test" % i] for i in range(40)])
        for qid in due:
            s.move(qid, "incoming", "deferred")
        for qid in later:
            s.move(qid, "incoming", "deferred", ahead=3000)
        s.start_schedd()
        s.inst.wait_for_log("start deferred queue scan")
        # Once the scan has passed over a file that is not yet due.
        s.inst.wait_for_log("schedd_active_feed: skip ")
        s.trigger("A")
        s.inst.wait_for_log("done deferred queue scan", timeout=60)
        log = s.inst.log_text()
        skipped = set(re.findall(r"schedd_active_feed: skip (\w+) \(", log))
        admitted = {q for q in later if "%s: from=<" % q in log}
        # The rest of the scan ignored the time stamps.
        self.assertTrue(admitted, log)
        self.assertTrue(skipped)
        self.assertLessEqual(skipped, set(later))
        self.assertEqual(admitted | skipped, set(later))
        self.assertEqual(set(s.files("deferred")), skipped)
        # So does the next scan.
        s.trigger("D")
        self.assertTrue(wait_until(lambda: s.files("deferred") == [], 60),
                        "left: %s" % s.files("deferred"))

    def test_flow_tokens_after_admissions_and_when_idle(self):
        # cleanup takes no tokens here; schedd keeps the pipe at 200.
        s = ScheddInstance(self, main_cf={"in_flow_delay": "1s", "default_process_limit": "200"},
                           cleanup_args="-o in_flow_delay=0", resolver_delay=0.01)
        s.start(schedd=False)
        ids = s.submit_many([["f%d@x.test" % i] for i in range(60)])
        # The master's pipe starts empty: while the incoming scan takes the
        # files in, one token follows each admission; once the scan is
        # idle, the pipe is filled up to the target.
        s.start_schedd()
        seen = []
        while True:
            tokens = s.flow_tokens()
            active = len(s.files("active"))
            if active == len(ids):
                break
            seen.append((tokens, active))
            time.sleep(0.005)
        self.assertTrue(all(t <= a for t, a in seen), seen)
        self.assertTrue([t for t, _ in seen if 0 < t < len(ids)], seen)
        self.assertTrue(wait_until(lambda: s.flow_tokens() == 200, 10), s.flow_tokens())
        # A surplus is taken away and a shortfall filled at the next pass.
        s.put_tokens(50)
        s.trigger("W")
        self.assertTrue(wait_until(lambda: s.flow_tokens() == 200, 10), s.flow_tokens())
        self.assertEqual(s.take_tokens(), 200)
        s.trigger("W")
        self.assertTrue(wait_until(lambda: s.flow_tokens() == 200, 10), s.flow_tokens())

    def test_wake_ups_queued_while_busy_are_each_served_once(self):
        s = ScheddInstance(self, verbose=True, resolver_delay=0.03)
        s.start(schedd=False)
        s.submit_many([["a%d@x.test" % i] for i in range(50)])
        s.start_schedd()
        s.inst.wait_for_log("(queue active)")  # admitting, slowed by the resolver
        start = len(s.inst.log_texts())
        clients = []
        try:
            for _ in range(40):
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                clients.append(c)
                c.connect(s.inst.path("public", "schedd"))
                c.sendall(b"A")  # a letter that only this test sends
            s.inst.wait_for_log("request: 65 (A)", count=40, start=start, timeout=30)
            for c in clients:  # the server has read and closed each one
                c.settimeout(10)
                self.assertEqual(c.recv(1), b"")
        finally:
            for c in clients:
                c.close()
        served = [t for t in s.inst.log_texts()[start:] if "request: 65 (A)" in t]
        self.assertEqual(len(served), 40)

    def test_kill_during_admission_loses_nothing(self):
        s = ScheddInstance(self, main_cf={"service_throttle_time": "1s"}, resolver_delay=0.003)
        s.start(schedd=False)
        ids = sorted(s.submit_many([["a%d@x.test" % i, "b@y.test"] for i in range(1000)]))
        s.start_schedd()
        s.inst.wait_for_log("(queue active)", timeout=20)
        pid = s.pid()
        os.kill(pid, signal.SIGKILL)
        self.assertLess(len(s.files("active")), 1000, "killed too late")
        self.assertTrue(wait_until(lambda: s.pid() not in (None, pid) or
                                   (s.trigger("I") or False), 60))
        self.assertTrue(wait_until(lambda: len(s.files("active")) == 1000, 120),
                        "active %d incoming %d" % (len(s.files("active")),
                                                   len(s.files("incoming"))))
        self.assertEqual(s.files("active"), ids)
        self.assertEqual(s.files("corrupt"), [])
        self.assertEqual(s.files("incoming"), [])


if __name__ == "__main__":
    unittest.main()
