"""Headers in the cleanup service (mini instance): the headers it drops,
the hop limit, the headers it adds to a local message (and not to a
remote one), and sender and recipient headers rewritten and refolded."""

import re
import unittest

from mini_instance import MYHOSTNAME, MiniInstance
from test_cleanup_checks import content, message, records_of

HOST = "@" + MYHOSTNAME
STAT_HOPS = 0x10
MESSAGE_ID = re.compile(r"^Message-Id: <\d{14}\.([0-9A-Z]+)@" + re.escape(MYHOSTNAME) + ">$")


def names(lines):
    """The names of the headers, up to the empty line."""
    head = lines[:lines.index("")] if "" in lines else lines
    return [line.split(":")[0] for line in head if line[:1] not in (" ", "\t")]


class HeadersTest(unittest.TestCase):
    def instance(self, **main_cf):
        inst = MiniInstance(self, main_cf=main_cf)
        inst.start()
        return inst

    def submit_text(self, inst, headers, **kwargs):
        answer = inst.submit(message(headers, **kwargs))
        self.assertEqual(answer.status, 0, answer)
        return answer, content(records_of(inst, "incoming", answer))

    def test_dropped_headers_and_hop_limit(self):
        inst = self.instance()
        answer, text = self.submit_text(inst, (
            "Subject: s", "Bcc: secret@example.test", "Resent-Bcc: x@example.test",
            "Content-Length: 12", "Return-Path: <old@example.test>", "To: bob"))
        self.assertEqual(names(text)[:2], ["Subject", "To"])
        for name in ("Bcc", "Resent-Bcc", "Content-Length", "Return-Path"):
            self.assertNotIn(name, names(text))
        # hopcount_limit (50) Received headers are too many; one less passes.
        received = ["Received: from hop%d.example.test" % n for n in range(50)]
        answer = inst.submit(message(received[:49]))
        self.assertEqual(answer.status, 0, answer)
        answer = inst.submit(message(received))
        self.assertEqual(answer.status, STAT_HOPS, answer)

    def test_missing_headers_local_and_remote(self):
        inst = self.instance(undisclosed_recipients_header="To: undisclosed-recipients:;")
        answer, text = self.submit_text(inst, ("Subject: s",),
                                        envelope=["F Alice Example"])
        self.assertEqual(names(text), ["Subject", "Message-Id", "Date", "From", "To"])
        match = MESSAGE_ID.match(text[1])
        self.assertTrue(match and match.group(1) == answer.queue_id, text[1])
        self.assertEqual(text[2], "Date: Tue, 14 Nov 2023 22:13:20 +0000 (UTC)")
        self.assertEqual(text[3], "From: alice%s (Alice Example)" % HOST)
        self.assertEqual(text[4], "To: undisclosed-recipients:;")
        inst.wait_for_log("%s: message-id=<%s>" % (answer.queue_id, text[1][13:-1]))
        # The null sender is the mailer daemon; a To header needs no other.
        answer, text = self.submit_text(inst, ("Subject: s", "To: bob"), sender="")
        self.assertIn("From: MAILER-DAEMON", text)
        self.assertNotIn("To: undisclosed-recipients:;", text)
        # Remote without remote_header_rewrite_domain: nothing is added or
        # rewritten.
        answer, text = self.submit_text(inst, ("Subject: s", "Cc: carol"),
                                        envelope=["A rewrite_context=remote"])
        self.assertEqual(text[:2], ["Subject: s", "Cc: carol"])
        self.assertEqual(names(text), ["Subject", "Cc"])
        inst.wait_for_log("%s: message-id=<>" % answer.queue_id)
        # A message that was resent gets the resent forms.
        answer, text = self.submit_text(inst, ("Subject: s", "Resent-From: dave", "To: bob"))
        self.assertEqual(names(text), ["Subject", "Resent-From", "To", "Resent-Message-Id",
                                       "Resent-Date"])
        inst.wait_for_log("%s: resent-message-id=<" % answer.queue_id)
        inst.wait_for_log("%s: message-id=<>" % answer.queue_id)

    def test_long_queue_ids_and_bad_undisclosed_header(self):
        inst = self.instance(enable_long_queue_ids="yes",
                             undisclosed_recipients_header="no header here")
        answer, text = self.submit_text(inst, ("Subject: s",))
        self.assertIn("Message-Id: <%s@%s>" % (answer.queue_id, MYHOSTNAME), text)
        self.assertEqual(names(text), ["Subject", "Message-Id", "Date", "From"])
        inst.wait_for_log('bad undisclosed_recipients_header header text "no header here" -- '
                          'need "headername: headervalue"')

    def test_header_addresses_rewritten_and_folded(self):
        inst = self.instance()
        # Each address is 30 characters once the rewriting adds the domain.
        local = ["%s%s" % (c * 11, n) for n, c in enumerate("abc")]
        answer, text = self.submit_text(inst, (
            "From: u", "To: %s" % ", ".join(local), "Subject: u", "Reply-To: x@y.example"))
        self.assertIn("From: u" + HOST, text)
        self.assertEqual(len(local[0] + HOST), 30)
        i = text.index("To: %s%s, %s%s," % (local[0], HOST, local[1], HOST))
        self.assertEqual(text[i + 1], "\\x09%s%s" % (local[2], HOST))
        # Unchanged headers stay as they were written.
        self.assertIn("Subject: u", text)
        self.assertIn("Reply-To: x@y.example", text)


if __name__ == "__main__":
    unittest.main()
