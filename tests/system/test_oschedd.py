"""oschedd in place of schedd, under the service name schedd: mail goes
out through the test agent, and a destination with much mail does not
hold up another one of the same transport: once the second destination
has mail, the two are served in turn, one delivery each, although the
first one's message is the older."""

import os
import unittest

from deliver_instance import DeliverInstance
from mail_instance import children_of

LIST_SIZE = 40


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class OscheddTest(unittest.TestCase):
    def test_two_destinations_served_in_turn(self):
        # One agent: deliveries go out one at a time, in the order oschedd
        # selects them, two recipients each (with one, every recipient
        # would be a destination of its own).
        d = DeliverInstance(self, transports=("smtp",), process_limit="1",
                            main_cf={"smtp_destination_recipient_limit": "2"},
                            queue_manager="oschedd")
        d.start()
        big = d.post(["delay50-%02d@list.example.net" % n for n in range(LIST_SIZE)])
        d.ledger.wait_for("rcpt", 1, timeout=60)
        small = d.post(["delay50-%d@small.example.org" % n for n in range(6)])
        d.wait_for_log("%s: removed" % small, timeout=60)
        d.wait_for_log("%s: removed" % big, timeout=60)
        self.assertIn("oschedd", self.programs(d))

        rcpts = [e["recipient"].split("@")[1] for e in d.ledger.lines("rcpt")]
        self.assertEqual(len(rcpts), LIST_SIZE + 6)
        # The destination of each delivery, in the order they went out.
        order = rcpts[::2]
        self.assertEqual(order, rcpts[1::2])
        first = order.index("small.example.org")
        # From the first delivery to the second destination on, the two
        # alternate until it has no mail left.
        self.assertEqual(order[first:first + 6], ["small.example.org", "list.example.net"] * 3,
                         order)
        # Well before the list was done: the list's head start is the
        # deliveries made before the small message was admitted.
        self.assertLess(first, LIST_SIZE // 4, order)
        log = d.log_text()
        self.assertNotIn("panic", log)
        self.assertNotIn("fatal", log)

    @staticmethod
    def programs(d):
        """The programs that the instance's master runs."""
        names = []
        for pid in children_of(d.inst.pid_file_pid()):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    names.append(os.path.basename(f.read().split(b"\0")[0]).decode())
            except OSError:
                pass
        return names


if __name__ == "__main__":
    unittest.main()
