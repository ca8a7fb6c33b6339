"""Whole round trips of non-delivery notices into the sender's maildir:
a message too big for the queue, returned by cleanup itself, and mail to
an unknown local user, bounced by local (once schedd asks for the notice
when it completes a message)."""

import os
import re
import time
import unittest

from mini_instance import MYHOSTNAME, MiniInstance
from system_accounts import add_test_user, maildir_messages

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
BOUNCE_LINES = "".join("%s unix - - n - 0 bounce\n" % name for name in ("bounce", "defer", "trace"))


def mask(text):
    text = re.sub(r"[0-9A-Z]{6,}\.\d+/" + re.escape(MYHOSTNAME), "QID.TIME/" + MYHOSTNAME, text)
    text = re.sub(r"(id |Queue-ID: )[0-9A-Za-z]+", r"\1QID", text)
    text = re.sub(r"\w{3}, \d+ \w{3} \d{4} \d\d:\d\d:\d\d [-+]\d{4} \(\w+\)", "DATE", text)
    text = re.sub(r"Message-Id: <\d{14}\.[0-9A-Z]+@", "Message-Id: <TIME.QID@", text)
    return re.sub(r"bnc\d+", "SENDER", text)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class BounceDeliveryTest(unittest.TestCase):
    def setUp(self):
        self.inst = MiniInstance(self, services=("cleanup", "rewrited", "schedd", "local"),
                                 main_cf={"home_mailbox": "Maildir/", "alias_maps": "",
                                          "biff": "no"},
                                 master_cf=BOUNCE_LINES)
        self.user = add_test_user(self, self.inst, "bnc%d" % os.getpid())
        self.inst.start()

    def returned_notice(self, body, flags, golden_name, removed=1):
        sender = "%s@%s" % (self.user.pw_name, MYHOSTNAME)
        lines = ["T %d 0" % int(time.time()), "S " + sender, "R nosuchuser@" + MYHOSTNAME,
                 "M", "N Subject: lost", "N From: " + sender, "N"] + ["N " + b for b in body]
        answer = self.inst.submit(lines + ["X", "E"], flags=flags)
        self.assertEqual(answer.status, 0, answer)
        qid = answer.queue_id
        self.inst.wait_for_log(r"%s: sender non-delivery notification: " % qid, timeout=30)
        self.inst.wait_for_log(re.compile(r"to=<%s>.*status=sent" % re.escape(sender)),
                               timeout=30)
        messages = maildir_messages(self.user.pw_dir)
        self.assertEqual(len(messages), 1)
        # The delivery agent's own header lines come first.
        text = messages[0][messages[0].index("Received: by " + MYHOSTNAME + " (Vantrel)"):]
        golden = os.path.join(GOLDEN, golden_name)
        if os.environ.get("WRITE_GOLDEN"):
            with open(golden, "w") as f:
                f.write(mask(text))
        with open(golden) as f:
            self.assertEqual(mask(text), f.read())
        # The notice leaves the queue, and the returned message when it
        # was queued.
        self.inst.wait_for_log(": removed", timeout=30, count=removed)
        for queue in ("incoming", "active", "deferred", "bounce", "defer"):
            self.assertEqual(self.inst.queue_ids(queue), [], queue)

    def test_too_big_message_comes_back_to_the_sender(self):
        self.inst.write_main_cf(message_size_limit="4000", header_size_limit="1000")
        self.returned_notice(["x" * 70] * 100, 0x01, "bounce_too_big_notice.txt")

    def test_unknown_user_comes_back_to_the_sender(self):
        self.returned_notice(["where are you?"], 0, "bounce_delivered_notice.txt", removed=2)


if __name__ == "__main__":
    unittest.main()
