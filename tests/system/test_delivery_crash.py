"""Reliability of the whole delivery chain: messages posted through the
posting library by 8 clients go through cleanup, rewrited and schedd to
the real local agent and into 8 accounts' maildirs, while one service at a
time (cleanup, schedd, rewrited, local) gets kill -9 at a random moment,
with short back-off and retry times.

Counted by each message's unique X-Load-Id header: every message posted
with status 0 is delivered, and none twice; one posted without an answer
arrives at most once. The one exception is a message that a killed local
agent had written into the maildir but not yet marked done in the queue
file (it marks a recipient only after it reported it): it comes again at
the next attempt, and the test names each such message.

VANTREL_CRASH_MESSAGES sets the number of messages (default 10000)."""

import os
import random
import signal
import stat
import threading
import time
import unittest

from mail_instance import children_of, require_accounts, require_root, wait_until
from maildir_accounts import MaildirInstance

MESSAGES = int(os.environ.get("VANTREL_CRASH_MESSAGES", "10000"))
CLIENTS = 8
SERVICES = ("cleanup", "schedd", "rewrited", "local")
QUICK = {"queue_run_delay": "1s", "minimal_backoff_time": "1s", "maximal_backoff_time": "2s",
         "transport_retry_time": "1s", "in_flow_delay": None}


def service_pids(inst, program):
    """Processes of the master that run program (for "schedd", the queue
    manager that the instance runs under that name)."""
    if program == "schedd":
        program = inst.queue_manager
    found = []
    for pid in children_of(inst.pid_file_pid()):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if os.path.basename(f.read().split(b"\0")[0]) == program.encode():
                    found.append(pid)
        except OSError:
            pass
    return found


class DeliveryCrashTest(unittest.TestCase):
    def setUp(self):
        require_root(self)
        require_accounts(self)
        self.m = MaildirInstance(self, accounts=CLIENTS, main_cf=QUICK)
        self.m.start()
        self.rng = random.Random(os.environ.get("VANTREL_CRASH_SEED", str(time.time())))

    def queued(self):
        """Complete queue files still in incoming, active or deferred."""
        found = []
        for queue in ("incoming", "active", "deferred"):
            for top, _, names in os.walk(self.m.inst.path(queue)):
                for name in names:
                    path = os.path.join(top, name)
                    try:
                        if os.stat(path).st_mode & stat.S_IXUSR:
                            found.append(path)
                    except FileNotFoundError:
                        pass
        return found

    def killer(self, program, window, kills):
        """Kills one process of program once, at a random moment within
        window seconds (waiting for one to run)."""
        time.sleep(self.rng.uniform(0.05, window))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pids = service_pids(self.m.inst, program)
            if pids:
                pid = self.rng.choice(pids)
                try:
                    os.kill(pid, signal.SIGKILL)
                    kills.append((program, pid, time.time()))
                except ProcessLookupError:
                    continue
                return
            time.sleep(0.01)

    def test_every_accepted_message_delivered_once_across_kills(self):
        per_phase = MESSAGES // len(SERVICES) // CLIENTS
        results = {}
        phase_of = {}
        kills = []
        for n, program in enumerate(SERVICES):
            tag = "p%d%s" % (n, program)
            # Time one quarter of a phase from its start; a kill lands
            # while mail flows, early or late.
            window = max(0.2, per_phase * CLIENTS / 1500.0)
            t = threading.Thread(target=self.killer, args=(program, window, kills))
            t.start()
            posted, _ = self.m.post_load(CLIENTS, per_phase, tag, timeout=1200)
            t.join()
            for key, status in posted:
                results[key] = status
                phase_of[key] = program
        accepted = {k for k, s in results.items() if s == "0"}
        # Without an answer, or an answer other than success: the message
        # may or may not be in the queue.
        uncertain = set(results) - accepted
        self.assertEqual(len(results), per_phase * CLIENTS * len(SERVICES))
        self.assertEqual(len(kills), len(SERVICES), kills)

        def all_there():
            copies = self.m.delivered()
            return all(k in copies for k in accepted)
        # Mail deferred by a kill comes back within the short back-off.
        wait_until(all_there, timeout=600, what="every accepted message in a maildir")
        # A file that a killed cleanup left half-written is never complete
        # (no owner execute bit) and is never admitted.
        try:
            wait_until(lambda: not self.queued(), timeout=120, what="drained queues")
        except AssertionError:
            self.fail("still queued: %s\n%s" % (self.queued(), self.m.inst.log_text()[-4000:]))
        copies = self.m.delivered()

        self.assertEqual(sorted(set(copies) - set(results)), [])
        twice = sorted(k for k in copies if copies[k] > 1)
        for k in twice:
            print("delivered %d times: %s (posted in the %s phase)" % (copies[k], k, phase_of[k]))
        # Only the message a killed local agent had written but not marked
        # done comes twice: at most one per local kill.
        local_kills = sum(1 for p, _, _ in kills if p == "local")
        self.assertLessEqual(len(twice), local_kills, twice)
        self.assertTrue(all(copies[k] == 2 for k in twice), twice)
        self.assertEqual(os.listdir(self.m.inst.path("corrupt")), [])
        print("%d accepted, %d without a successful answer (%d of them delivered); kills: %s" % (
            len(accepted), len(uncertain), len(uncertain & set(copies)),
            ", ".join("%s[%d]" % (p, pid) for p, pid, _ in kills)))


if __name__ == "__main__":
    unittest.main()
