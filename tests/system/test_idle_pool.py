"""A pool of SMTP server processes that a burst of sessions grew shrinks
back once the sessions end: each process exits after max_idle seconds
without a client."""

import os
import time
import unittest

from mail_instance import free_port, wait_until
from mini_instance import MiniInstance
from smtp_client import RawClient

SESSIONS = 6
MAX_IDLE = 3


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class IdlePool(unittest.TestCase):

    def test_pool_shrinks_after_max_idle(self):
        port = free_port()
        inst = MiniInstance(self, main_cf={"ingressd_peername_lookup": "no",
                                           "max_idle": "%ds" % MAX_IDLE},
                            master_cf="127.0.0.1:%d inet n - n - %d ingressd\n" % (port, SESSIONS))
        inst.start()
        clients = []
        for _ in range(SESSIONS):
            c = RawClient(port)
            self.addCleanup(c.close)
            c.reply()
            self.assertEqual(c.command("EHLO client.test")[-1][:3], "250")
            clients.append(c)
        pids = inst.service_pids("ingressd")
        self.assertEqual(len(pids), SESSIONS)

        for c in clients:
            self.assertEqual(c.command("QUIT")[-1][:3], "221")
        ended = time.monotonic()
        wait_until(lambda: not inst.service_pids("ingressd"), MAX_IDLE + 10,
                   "the idle server processes to exit")
        # Not at once: the timer runs in whole seconds, so at least
        # MAX_IDLE - 1 of them pass.
        self.assertGreaterEqual(time.monotonic() - ended, MAX_IDLE - 2)


if __name__ == "__main__":
    unittest.main()
