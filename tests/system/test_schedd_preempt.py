"""schedd lets a small message overtake a mailing list on the same
transport: with the default delivery slot cost the one recipient of a
later message goes out among the first few deliveries, while the list
keeps most of the agents; with a slot cost of 1 jobs are served strictly
in arrival order and the small message goes last."""

import os
import unittest

from deliver_instance import DeliverInstance

LIST_SIZE = 1000


@unittest.skipUnless(os.environ.get("VANTREL_SLOW_TESTS", "1") == "1", "slow")
@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ScheddPreemptTest(unittest.TestCase):
    def run_pair(self, settings):
        # Four agents, one recipient each, for a window of up to 20: the
        # list alone could keep them all busy.
        main_cf = {"smtp_destination_recipient_limit": "1"}
        main_cf.update(settings)
        d = DeliverInstance(self, transports=("smtp",), process_limit="4", main_cf=main_cf,
                            queue_manager="schedd")
        d.start()
        big = d.post(["delay20-%d@list.example.net" % n for n in range(LIST_SIZE)])
        # The list is being delivered before the small message arrives.
        d.ledger.wait_for("rcpt", 1, timeout=60)
        small = d.post(["bob@small.example.org"])
        d.wait_for_log("%s: removed" % small, timeout=120)
        return d, big, small

    def order(self, d):
        return [e["recipient"] for e in d.ledger.lines("rcpt")]

    def test_small_message_among_the_first_few(self):
        d, big, small = self.run_pair({})
        order = self.order(d)
        where = order.index("bob@small.example.org")
        # Up to four deliveries in flight when it arrived, one more to
        # save the slots: it goes out long before the list is done.
        self.assertLess(where, 20, order[:where + 1])
        d.wait_for_log("%s: removed" % big, timeout=180)
        self.assertEqual(len(self.order(d)), LIST_SIZE + 1)
        self.assertNotIn("panic", d.log_text())

    def test_slot_cost_one_serves_in_arrival_order(self):
        d, big, small = self.run_pair({"default_delivery_slot_cost": "1"})
        d.wait_for_log("%s: removed" % big, timeout=180)
        order = self.order(d)
        self.assertEqual(len(order), LIST_SIZE + 1)
        # Selected after every entry of the list; up to three of those
        # may still be in delivery beside it.
        self.assertGreaterEqual(order.index("bob@small.example.org"), LIST_SIZE - 3, order[-5:])
        self.assertNotIn("panic", d.log_text())


if __name__ == "__main__":
    unittest.main()
