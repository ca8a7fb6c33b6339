"""Rejected messages that the cleanup service returns itself (request flag
enable_bad_mail_bounce), round trip into the sender's maildir: a message
rejected by a body check comes back with its headers only, one with too
many hops and RET full with the whole message."""

import os
import re
import time
import unittest

from mini_instance import MYHOSTNAME, MiniInstance
from system_accounts import add_test_user, maildir_messages

FLAG_BOUNCE = 0x01
FLAG_FILTER = 0x02
BOUNCE_LINES = "".join("%s unix - - n - 0 bounce\n" % name for name in ("bounce", "defer", "trace"))


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ReturnsTest(unittest.TestCase):
    def setUp(self):
        self.inst = MiniInstance(self, services=("cleanup", "rewrited", "schedd", "local"),
                                 main_cf={"home_mailbox": "Maildir/", "alias_maps": "",
                                          "biff": "no"},
                                 master_cf=BOUNCE_LINES)
        path = os.path.join(self.inst.config_dir, "body_checks")
        self.inst._write_config("body_checks", "/^forbidden words$/ REJECT\n")
        self.inst.write_main_cf(body_checks="regexp:" + path)
        self.user = add_test_user(self, self.inst, "ret%d" % os.getpid())
        self.inst.start()

    def returned(self, envelope, headers, body, flags):
        """Submits the message; returns the text of the notice that comes
        back to its sender."""
        sender = "%s@%s" % (self.user.pw_name, MYHOSTNAME)
        lines = ["T %d 0" % int(time.time())] + envelope + [
            "S " + sender, "R bob@" + MYHOSTNAME, "M"] + ["N " + h for h in headers] + \
            ["N"] + ["N " + b for b in body] + ["X", "E"]
        answer = self.inst.submit(lines, flags=flags)
        self.assertEqual(answer.status, 0, answer)
        qid = answer.queue_id
        self.inst.wait_for_log(r"%s: sender non-delivery notification: " % qid, timeout=30)
        self.inst.wait_for_log(re.compile(r"to=<%s>.*status=sent" % re.escape(sender)),
                               timeout=30)
        messages = maildir_messages(self.user.pw_dir)
        self.assertEqual(len(messages), 1)
        return messages[0]

    def test_body_check_reject_returns_headers_only(self):
        text = self.returned([], ["Subject: lost"], ["hello", "forbidden words", "tail"],
                             FLAG_BOUNCE | FLAG_FILTER)
        self.assertIn("Content-Description: Undelivered Message Headers", text)
        self.assertIn("Subject: lost", text)
        self.assertIn("message content rejected", text)
        self.assertNotIn("tail", text)

    def test_too_many_hops_with_ret_full_returns_everything(self):
        received = ["Received: from hop%d.example.test" % n for n in range(50)]
        text = self.returned(["< 1"], received + ["Subject: looping"], ["the whole body"],
                             FLAG_BOUNCE)
        self.assertIn("Content-Description: Undelivered Message\n", text)
        self.assertIn("too many hops", text)
        self.assertIn("the whole body", text)


if __name__ == "__main__":
    unittest.main()
