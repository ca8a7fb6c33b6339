"""Wake-up letters, scans that restart, and a queue manager killed while
it admits mail."""

import os
import signal
import time
import unittest

from schedd_fixture import ScheddInstance, envelope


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
        s.write("deferred", "F1", envelope(rcpts=["a@filtered.test"]), mtime=3000)
        s.start()
        s.inst.wait_for_log("done deferred queue scan")
        self.assertEqual(s.files("deferred"), ["F1"])
        start = len(s.inst.log_texts())
        s.trigger("FADI")
        s.inst.wait_for_log("F1: from=<", start=start)
        s.inst.wait_for_log("end sorted recipient list", start=start)
        log = s.inst.log_texts()[start:]
        self.assertEqual(sum("schedd_enable_all" in t for t in log), 2)
        self.assertTrue(any("start incoming queue scan" in t for t in log))
        self.assertTrue(any("start deferred queue scan" in t for t in log))
        # defer_transports does not apply to the messages of this scan.
        self.assertTrue(any("schedd_message_sort: a@filtered.test slow filtered.test" in t
                            for t in log), "\n".join(log))

    def test_deferred_request_during_a_scan_restarts_it_once(self):
        s = ScheddInstance(self, verbose=True, resolver_delay=0.01)
        ids = ["S%04d" % i for i in range(400)]
        s.write("deferred", ids, envelope(rcpts=["a-{id}@x.test"]))
        s.start()
        s.inst.wait_for_log("S0", timeout=20)
        s.trigger("DD")
        s.trigger("D")
        s.inst.wait_for_log("done deferred queue scan", timeout=60)
        texts = s.inst.log_texts()
        restarts = [t for t in texts if "restart deferred queue scan" in t]
        self.assertEqual(len(restarts), 1, "\n".join(restarts))
        self.assertEqual(s.files("deferred"), [])

    def test_kill_during_admission_loses_nothing(self):
        s = ScheddInstance(self, main_cf={"service_throttle_time": "1s"}, resolver_delay=0.003)
        ids = ["K%04d" % i for i in range(1000)]
        s.write("incoming", ids, envelope(rcpts=["a-{id}@x.test", "b@y.test"]))
        s.start()
        s.inst.wait_for_log("K0", timeout=20)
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
