"""queueadmin beside a running queue manager: messages that the test
delivery agent deferred (it closes its connections while a flag file
exists) are held, released, requeued through pickup and deleted; the
test agent's ledger shows which were delivered, each once, and the
queue listing (queuectl -p) agrees at each step."""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from mail_instance import wait_until  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from schedd_fixture import send_trigger  # noqa: E402

# Deferred mail waits an hour unless a test backdates it.
SETTINGS = {"hash_queue_names": "deferred", "hash_queue_depth": "1",
            "minimal_backoff_time": "3600s", "maximal_backoff_time": "4000s",
            "transport_retry_time": "1s", "queue_run_delay": "3600s"}

RETRY_LINE = "retry unix - - n - - error\nqueuelist unix n - n - - queuelist\n"


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class QueueadminScheddTest(unittest.TestCase):

    def setUp(self):
        self.close_flag = "/tmp/vantrel-qa-close-%d-%d" % (os.getpid(), id(self))
        self.addCleanup(self.reopen)
        self.inst = MiniInstance(
            self, services=("cleanup", "rewrited", "schedd", "bounce", "pickup"),
            main_cf=SETTINGS, master_cf=RETRY_LINE,
            agents=(("smtp", "-", "close_if=" + self.close_flag),))
        self.inst.start()
        self.ledger = self.inst.ledger

    def reopen(self):
        if os.path.exists(self.close_flag):
            os.unlink(self.close_flag)

    def post(self, rcpt):
        answer = self.inst.submit(["T %d 0" % int(time.time()), "S alice@example.test",
                                   "R " + rcpt, "M", "N Subject: t", "N", "N body", "X", "E"])
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def qa(self, *args):
        r = self.inst.run_as("root", [os.path.join(self.inst.daemon_dir, "queueadmin")]
                             + list(args))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stderr.decode()

    def path_of(self, queue, queue_id):
        for root, _, names in os.walk(self.inst.path(queue)):
            if queue_id in names:
                return os.path.join(root, queue_id)
        return None

    def wait_in(self, queue, queue_id):
        return wait_until(lambda: self.path_of(queue, queue_id), 30,
                          "%s in %s:\n%s" % (queue_id, queue, self.inst.log_text()))

    def delivered(self, rcpt):
        return [e for e in self.ledger.lines("rcpt")
                if e["recipient"] == rcpt and e["result"] == "done"]

    def wait_delivered(self, rcpt):
        self.ledger.wait_for("rcpt", 1, timeout=30,
                             where=lambda e: e["recipient"] == rcpt and e["result"] == "done")

    def backdate(self, path):
        past = time.time() - 7200
        os.utime(path, (past, past))

    def wake_pickup(self):
        fd = os.open(self.inst.path("public", "pickup"), os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, b"W")
        finally:
            os.close(fd)

    def listed(self):
        """{queue id: status character} of the queue listing."""
        r = self.inst.run_as("nobody", [os.path.join(self.inst.daemon_dir, "queuectl"), "-p"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return dict(re.findall(r"^([0-9A-Za-z]+)([ *!]) +\d+ ", r.stdout.decode(), re.M))

    def wait_listed(self, want):
        wait_until(lambda: self.listed() == want, 30, "listing %r" % (want,))

    def flush(self):
        r = self.inst.run_as("nobody", [os.path.join(self.inst.daemon_dir, "queuectl"), "-f"])
        self.assertEqual((r.returncode, r.stderr), (0, b""))

    def test_hold_release_requeue_delete(self):
        open(self.close_flag, "w").close()
        rcpts = {name: "%s@example.net" % name for name in ("amy", "ben", "cat", "dan")}
        ids = {name: self.post(rcpt) for name, rcpt in rcpts.items()}
        for queue_id in ids.values():
            self.wait_in("deferred", queue_id)
        self.assertIsNotNone(self.path_of("defer", ids["dan"]), "the real defer log")
        self.reopen()
        self.assertEqual(self.listed(), {queue_id: " " for queue_id in ids.values()})

        # Held: not delivered when its retry time comes.
        self.assertIn("%s: placed on hold" % ids["amy"], self.qa("-h", ids["amy"]))
        self.assertEqual(self.listed()[ids["amy"]], "!")
        self.backdate(self.path_of("hold", ids["amy"]))
        self.backdate(self.path_of("deferred", ids["ben"]))
        send_trigger(self.inst, "FD")
        self.wait_delivered(rcpts["ben"])
        self.assertEqual(self.delivered(rcpts["amy"]), [])
        self.assertIsNotNone(self.path_of("hold", ids["amy"]))
        self.wait_listed({ids["amy"]: "!", ids["cat"]: " ", ids["dan"]: " "})

        # Released: delivered at the next look at the deferred queue.
        self.assertIn("%s: released from hold" % ids["amy"], self.qa("-H", ids["amy"]))
        self.assertIsNotNone(self.path_of("deferred", ids["amy"]))
        send_trigger(self.inst, "D")
        self.wait_delivered(rcpts["amy"])
        self.wait_listed({ids["cat"]: " ", ids["dan"]: " "})

        # Requeued: through pickup and cleanup again, at once.
        self.assertIn("%s: requeued" % ids["cat"], self.qa("-r", ids["cat"]))
        self.wake_pickup()
        self.wait_delivered(rcpts["cat"])
        self.assertIsNotNone(self.path_of("deferred", ids["dan"]))
        self.wait_listed({ids["dan"]: " "})

        # Deleted: a deferred message with its log, and one in incoming
        # while the queue manager is held up.
        self.assertIn("%s: removed" % ids["dan"], self.qa("-d", ids["dan"]))
        self.assertIsNone(self.path_of("defer", ids["dan"]))
        (schedd,) = self.inst.service_pids("schedd")
        os.kill(schedd, signal.SIGSTOP)
        try:
            eve = self.post("eve@example.net")
            self.assertIsNotNone(self.path_of("incoming", eve))
            self.assertEqual(self.listed(), {eve: " "})
            self.assertIn("%s: removed" % eve, self.qa("-d", eve))
        finally:
            os.kill(schedd, signal.SIGCONT)
        self.flush()
        self.post("fay@example.net")
        self.wait_delivered("fay@example.net")

        done = sorted(e["recipient"] for e in self.ledger.lines("rcpt") if e["result"] == "done")
        self.assertEqual(done, sorted([rcpts["amy"], rcpts["ben"], rcpts["cat"],
                                       "fay@example.net"]))
        self.wait_listed({})
        for queue in ("incoming", "active", "deferred", "hold", "maildrop"):
            self.assertEqual([n for _, _, names in os.walk(self.inst.path(queue))
                              for n in names], [], queue)


if __name__ == "__main__":
    unittest.main()
