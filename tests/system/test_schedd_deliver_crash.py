"""schedd and delivery agents killed with SIGKILL at random while mail
flows: after restart and drain every recipient is in the agents' ledger
at least once, every removed file (kept in "saved") holds one done
record per recipient and no open one, and nothing went to "corrupt"."""

import os
import random
import signal
import threading
import time
import unittest

from deliver_instance import QUICK, DeliverInstance
from mail_instance import children_of

MESSAGES = 60
RCPTS = 4


def program_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0].decode())
    except OSError:
        return None


class ScheddDeliverCrashTest(unittest.TestCase):
    def test_slow_kill_schedd_and_agents_under_load(self):
        settings = dict(QUICK, dont_remove="1", transport_retry_time="1s",
                        service_throttle_time="1s")
        d = DeliverInstance(self, main_cf=settings)
        d.start()
        rng = random.Random(os.environ.get("VANTREL_CRASH_SEED", "26"))
        expected = {}
        posting = threading.Thread(target=self.post_all, args=(d, expected))
        posting.start()
        kills = {"schedd": 0, "test_agent": 0}
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            time.sleep(rng.uniform(0.1, 0.5))
            victims = [p for p in children_of(d.inst.pid_file_pid())
                       if program_of(p) in kills]
            if victims:
                victim = rng.choice(victims)
                name = program_of(victim)
                try:
                    os.kill(victim, signal.SIGKILL)
                    kills[name] += 1
                except ProcessLookupError:
                    pass
        posting.join()
        # Files left locked by an agent that was busy when schedd died wait
        # a minute ahead; "A" ignores the time stamps.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if not any(d.files(q) for q in ("incoming", "active", "deferred")):
                break
            d.trigger("FADI")
            time.sleep(0.5)
        d.wait_drained(timeout=1)
        self.assertGreater(kills["schedd"] + kills["test_agent"], 0)

        delivered = {(e["queue_id"], e["recipient"]) for e in d.ledger.lines("rcpt")
                     if e["result"] == "done"}
        missing = [(q, r) for q, rcpts in expected.items() for r in rcpts
                   if (q, r) not in delivered]
        self.assertEqual(missing, [], kills)
        self.assertEqual(d.files("corrupt"), [])
        self.assertEqual(sorted(d.files("saved")), sorted(expected))
        for qid, rcpts in expected.items():
            records = d.inst.dump("saved", qid)
            done = sorted(r[3] for r in records if r[1] == "D")
            self.assertEqual(done, sorted(rcpts), qid)
            self.assertEqual([r for r in records if r[1] == "R"], [], qid)

    def post_all(self, d, expected):
        for n in range(MESSAGES):
            rcpts = ["u%d-%d@example.%s" % (n, k, ("net", "org")[k % 2]) for k in range(RCPTS)]
            rcpts[0] = "delay100-" + rcpts[0]
            expected[d.post(rcpts)] = rcpts
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
