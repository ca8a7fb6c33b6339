"""kicksvc: request bytes reach FIFO and stream endpoints unchanged; an
absent service and bad usage fail with status 1."""

import os
import subprocess
import unittest

from mail_instance import wait_until
from mini_instance import MiniInstance


class Kicksvc(unittest.TestCase):

    def setUp(self):
        self.inst = MiniInstance(self, services=())
        self.record = os.path.join(self.inst.root, "trec.rec")

    def kicksvc(self, *args, user=None):
        argv = [os.path.join(self.inst.daemon_dir, "kicksvc"), "-c", self.inst.config_dir]
        return self.inst.run_as(user or "root", argv + list(args), timeout=30)

    def records(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def test_requests_arrive_byte_for_byte(self):
        self.inst.write_master_cf("trec unix - n n - 1 trigger_recorder record=%s\n"
                                  % self.record)
        self.inst.start()
        r = self.kicksvc("public", "pickup", "W")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.inst.pickup_fifo.wait_for(1), b"W")
        r = self.kicksvc("private", "trec", "FADI")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_until(lambda: self.records(), 10), "no request recorded")
        # A stream endpoint gets the request and the one NUL byte that ends
        # every stream trigger.
        self.assertEqual(self.records(), ["5 4641444900"])
        # Only the mail owner and its group may enter public/.
        r = self.kicksvc("public", "pickup", "W", user="nobody")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Cannot contact class public service pickup", r.stderr)
        self.assertEqual(self.inst.pickup_fifo.received(), b"W")

    def test_unreachable_service_and_usage(self):
        r = self.kicksvc("public", "nosuch", "W")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Cannot contact class public service nosuch - perhaps the mail system"
                      b" is down", r.stderr)
        r = self.kicksvc("public", "pickup")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"usage: kicksvc [-c config_dir] [-v] class service request", r.stderr)


if __name__ == "__main__":
    unittest.main()
