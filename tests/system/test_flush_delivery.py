"""Fast flush end to end: the queue manager defers mail for a site that
waits for ETRN (defer_transports), the fast-flush service logs its queue
ids, and a flush through the real services (ETRN to the SMTP server, or
one file by queue id) brings it to the delivery agent (the test agent as
the "smtp" transport) after all."""

import os
import socket
import time
import unittest

from mail_instance import free_port, wait_until
from mini_instance import MiniInstance
from smtp_client import RawClient

HOST = "mx.example.test"
# The error agent as "retry" defers what schedd holds back for ETRN.
SERVICE_LINES = "flush unix n - n - 0 flush\nretry unix - - n - - error\n"


def attrs(*pairs):
    return b"".join(b"%s\0%s\0" % (n.encode(), v.encode()) for n, v in pairs) + b"\0"


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class FlushDelivery(unittest.TestCase):

    def setUp(self):
        self.port = free_port()
        # Nothing comes back from the deferred queue on its own in a test.
        cf = {"myhostname": HOST, "ingressd_peername_lookup": "no",
              "fast_flush_domains": "example.net", "defer_transports": "smtp",
              "hash_queue_names": "deferred, defer", "minimal_backoff_time": "1h",
              "maximal_backoff_time": "2h", "queue_run_delay": "1h"}
        self.inst = MiniInstance(
            self, services=("cleanup", "rewrited", "schedd", "bounce"), agents=("smtp",),
            main_cf=cf, master_cf=SERVICE_LINES + "127.0.0.1:%d inet n - n - - ingressd\n" % self.port)
        self.inst.start()

    def post(self, rcpt):
        answer = self.inst.submit(["T %d 0" % int(time.time()), "S alice@example.com",
                                   "R " + rcpt, "M", "N Subject: flush", "N", "N body", "X", "E"])
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def deferred_path(self, queue_id):
        for top, _, names in os.walk(self.inst.path("deferred")):
            if queue_id in names:
                return os.path.join(top, queue_id)
        return None

    def wait_deferred_and_logged(self, queue_id):
        """Waits until the file is deferred and the site's flush log names it."""
        wait_until(lambda: self.deferred_path(queue_id), timeout=30, what="deferred file")
        log = self.inst.path("flush", "example_net")

        def logged():
            try:
                with open(log) as f:
                    return queue_id in f.read().split()
            except FileNotFoundError:
                return False
        wait_until(logged, timeout=30, what="queue id in the flush log")

    def delivered(self, queue_id):
        return self.inst.ledger.wait_for(
            "rcpt", where=lambda e: e["queue_id"] == queue_id and e["result"] == "done")

    def test_etrn_delivers_the_sites_deferred_mail(self):
        queue_id = self.post("bob@example.net")
        self.wait_deferred_and_logged(queue_id)
        self.assertEqual(self.inst.ledger.lines("rcpt"), [])
        c = RawClient(self.port)
        self.addCleanup(c.close)
        c.reply()
        self.assertEqual(c.command("EHLO client.example")[0], "250-" + HOST)
        self.assertEqual(c.command("ETRN example.net"), ["250 Queuing started"])
        (entry,) = self.delivered(queue_id)
        self.assertEqual(entry["recipient"], "bob@example.net")
        self.inst.wait_for_log("%s: removed" % queue_id, timeout=30)
        self.assertIsNone(self.deferred_path(queue_id))

    def test_send_file_delivers_one_message_despite_defer_transports(self):
        flushed = self.post("bob@example.net")
        stays = self.post("bob@example.net")
        self.wait_deferred_and_logged(flushed)
        self.wait_deferred_and_logged(stays)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(20)
        self.addCleanup(sock.close)
        sock.connect(self.inst.path("public", "flush"))
        sock.sendall(attrs(("request", "send_file"), ("queue_id", flushed)))
        reply = b""
        while not reply.endswith(b"\0\0"):
            chunk = sock.recv(4096)
            self.assertTrue(chunk, reply)
            reply += chunk
        self.assertEqual(reply, b"status\x000\x00\x00")
        self.delivered(flushed)
        self.inst.wait_for_log("%s: removed" % flushed, timeout=30)
        # The other file of the site waits for its own flush.
        self.assertTrue(self.deferred_path(stays))
        self.assertEqual([e["queue_id"] for e in self.inst.ledger.lines("rcpt")], [flushed])


if __name__ == "__main__":
    unittest.main()
