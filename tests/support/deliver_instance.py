"""Mail delivered end to end in a mini instance: the cleanup and rewriting
services, schedd, the test delivery agent (tests/tools/test_agent) as the
named transports, and the scripted notification peer.

    d = DeliverInstance(self, transports=("smtp", "local"),
                        main_cf={"minimal_backoff_time": "10s"})
    d.start()
    qid = d.post(["bob@example.net", "defer@example.net"])
    d.wait_for_log("%s: removed" % qid)
    d.ledger.lines("rcpt"); d.peer.of("defer"); d.files("deferred")

Remote domains go to the "smtp" transport with the domain as next hop,
the instance's own name (mini_instance.MYHOSTNAME) to "local". The error
agent runs as "retry", deferring each recipient with the reason that
schedd gives it there.
"""

import os
import time

from mail_instance import wait_until
from mini_instance import MYHOSTNAME, MiniInstance
from notify_peer import NotifyPeer
from schedd_fixture import send_trigger

SERVICES = ("cleanup", "rewrited", "schedd")

# The real error agent, run under the name "retry".
RETRY_LINE = "retry unix - - n - - error\n"

# Quick retries, so that deferred mail comes back within a test.
QUICK = {"queue_run_delay": "1s", "minimal_backoff_time": "1s", "maximal_backoff_time": "2s"}


class DeliverInstance:
    def __init__(self, test, transports=("smtp",), main_cf=None, agent_args="",
                 process_limit="-", extra_master_cf="", retry_agent=True, queue_manager=None):
        self.test = test
        # Outside the tree: the agents check it as the mail owner.
        self.close_flag = "/tmp/vantrel-agent-close-%d-%d" % (os.getpid(), id(self))
        test.addCleanup(self.reopen)
        args = "close_if=%s%s" % (self.close_flag, " " + agent_args if agent_args else "")
        agents = [(t, process_limit, args) for t in transports]
        # The error agent as "retry" defers what schedd hands to it.
        # Without it, "retry" dies at its first connection.
        if retry_agent:
            extra_master_cf = RETRY_LINE + extra_master_cf
        # Flat queue directories: a queue file is queue/<name>/<id>.
        settings = {"hash_queue_names": "flush"}
        settings.update(main_cf or {})
        self.inst = MiniInstance(test, services=SERVICES, main_cf=settings,
                                 master_cf=extra_master_cf, agents=agents,
                                 peers={"notify": NotifyPeer}, queue_manager=queue_manager)
        self.peer = self.inst.peers["notify"]
        self.ledger = self.inst.ledger

    def start(self):
        self.inst.start()

    # ---- Mail ----

    def post(self, rcpts, sender="alice@example.com", envelope=(), body=("body",)):
        """Submits one message through the cleanup service; its queue id.
        envelope holds extra envelope records ("V +=", "A trace_flags=1024")."""
        lines = ["T %d 0" % int(time.time()), "S " + sender] + list(envelope)
        lines += ["R " + r for r in rcpts]
        lines += ["M", "N Subject: test", "N"] + ["N " + b for b in body] + ["X", "E"]
        answer = self.inst.submit(lines)
        self.test.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def trigger(self, letters):
        send_trigger(self.inst, letters)

    # ---- Agents ----

    def close_before_ready(self):
        """From now on the agents close each connection before the ready
        status, until reopen()."""
        open(self.close_flag, "w").close()

    def reopen(self):
        if os.path.exists(self.close_flag):
            os.unlink(self.close_flag)

    # ---- Looking ----

    def files(self, queue):
        """Queue files in a queue directory, hashed subdirectories included."""
        found = []
        for top, _, names in os.walk(self.inst.path(queue)):
            found += names
        return sorted(found)

    def file_path(self, queue, queue_id):
        """The path of a queue file (hashed or not), or None."""
        for top, _, names in os.walk(self.inst.path(queue)):
            if queue_id in names:
                return os.path.join(top, queue_id)
        return None

    def wait_for_file(self, queue, queue_id, timeout=20):
        """The path of the queue file once it is in the queue."""
        return wait_until(lambda: self.file_path(queue, queue_id), timeout,
                          "%s in %s:\n%s" % (queue_id, queue, self.log_text()))

    def wait_for_log(self, pattern, timeout=20, count=1, start=0):
        return self.inst.wait_for_log(pattern, timeout=timeout, count=count, start=start)

    def wait_drained(self, timeout=60, queues=("incoming", "active", "deferred")):
        """Waits until the queues hold no file."""
        wait_until(lambda: not any(self.files(q) for q in queues), timeout,
                   "empty %s" % "/".join(queues))

    def log_text(self):
        return self.inst.log_text()


__all__ = ["DeliverInstance", "QUICK", "MYHOSTNAME"]
