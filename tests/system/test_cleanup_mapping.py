"""Address mapping in the cleanup service (mini instance with the trace
service, request flags enable_address_mapping and enable_automatic_bcc):
canonical maps with their classes, nesting and extensions, masquerading,
virtual alias expansion with its limits and success notices, and the
automatic blind copies."""

import os
import unittest

from mini_instance import MYHOSTNAME, MiniInstance
from test_cleanup_checks import content, message, records_of, table

H = "@" + MYHOSTNAME
FLAG_BCC = 0x10
FLAG_MAP = 0x20
STAT_WRITE = 0x02
STAT_DEFER = 0x100

CHAIN = 11

CANONICAL = "\n".join([
    "mapped%s mapped.new%s" % (H, H),
    "case%s CASE%s" % (H, H),
    "ext%s target%s" % (H, H),
] + ["c%d%s c%d%s" % (n, H, n + 1, H) for n in range(CHAIN)]) + "\n"

VIRTUAL = "\n".join([
    "self%s self%s, other%s" % (H, H, H),
    "loopa%s loopb%s" % (H, H),
    "loopb%s loopa%s" % (H, H),
    "big%s x%s, y%s, z%s" % (H, H, H, H),
    "pair%s p1%s, p2%s" % (H, H, H),
    "list%s m1%s, m2%s" % (H, H, H),
]) + "\n"


def recipients(records):
    """(notify_flags or None, recipient) of each recipient group."""
    out, notify = [], None
    for t, d in records:
        if t == "A" and d.startswith("notify_flags="):
            notify = int(d.split("=")[1])
        elif t == "R":
            out.append((notify, d))
            notify = None
    return out


class MappingTest(unittest.TestCase):
    def setUp(self):
        inst = self.inst = MiniInstance(self, services=("cleanup", "rewrited", "bounce"))
        canonical = table(inst, "canonical", CANONICAL)
        virtual = table(inst, "virtual", VIRTUAL)
        sender_bcc = table(inst, "sender_bcc", "alice%s copy%s\n" % (H, H))
        rcpt_bcc = table(inst, "rcpt_bcc", "bob%s copy%s\ncarol%s list%s\n" % (H, H, H, H))
        inst.write_main_cf(
            canonical_maps="texthash:" + canonical,
            canonical_classes="envelope_sender, envelope_recipient, header_sender",
            virtual_alias_maps="texthash:" + virtual, virtual_alias_expansion_limit="2",
            sender_bcc_maps="texthash:" + sender_bcc, recipient_bcc_maps="texthash:" + rcpt_bcc,
            always_bcc="archive" + H, recipient_delimiter="+",
            masquerade_domains="!sub.masq.test, masq.test", masquerade_exceptions="root")
        inst.start()

    def submit(self, flags=FLAG_MAP, **kwargs):
        answer = self.inst.submit(message(**kwargs), flags=flags)
        self.assertEqual(answer.status, 0, answer)
        return answer, records_of(self.inst, "incoming", answer)

    def test_canonical_classes_nesting_and_extensions(self):
        inst = self.inst
        # Envelope sender and recipient, and the sender header, are mapped;
        # the recipient header is not (canonical_classes).
        answer, records = self.submit(sender="mapped", rcpts=("mapped", "case", "ext+foo"),
                                      headers=("From: mapped", "To: mapped"))
        self.assertIn(("S", "mapped.new" + H), records)
        self.assertEqual([r for _, r in recipients(records)],
                         ["mapped.new" + H, "CASE" + H, "target+foo" + H])
        text = content(records)
        self.assertIn("From: mapped.new" + H, text)
        self.assertIn("To: mapped" + H, text)
        # A chain longer than ten steps stops at the tenth result.
        answer, records = self.submit(rcpts=("c0",))
        self.assertEqual([r for _, r in recipients(records)], ["c10" + H])
        inst.wait_for_log("%s: unreasonable canonical_maps map nesting for c10%s"
                          % (answer.queue_id, H))
        self.assertFalse([t for t in inst.log_texts() if "nesting for CASE" in t])
        # Without enable_address_mapping nothing is mapped.
        answer, records = self.submit(flags=0, sender="mapped", rcpts=("pair", "c0"))
        self.assertIn(("S", "mapped" + H), records)
        self.assertEqual([r for _, r in recipients(records)], ["pair" + H, "c0" + H])

    def test_masquerading(self):
        cases = [
            ("u@host.masq.test", "u@masq.test"),
            ("u@host.sub.masq.test", "u@host.sub.masq.test"),
            ("u@masq.test", "u@masq.test"),
            ("root@host.masq.test", "root@host.masq.test"),
            ("u@other.test", "u@other.test"),
        ]
        for sender, expected in cases:
            with self.subTest(sender=sender):
                _, records = self.submit(sender=sender)
                self.assertIn(("S", expected), records)

    def test_virtual_expansion(self):
        inst = self.inst
        cases = [
            ("self", ["self" + H, "other" + H]),
            ("loopa", ["loopa" + H]),
            ("pair", ["p1" + H, "p2" + H]),
        ]
        for rcpt, expected in cases:
            with self.subTest(rcpt=rcpt):
                _, records = self.submit(rcpts=(rcpt,))
                self.assertEqual([r for _, r in recipients(records)], expected)
        # More addresses than virtual_alias_expansion_limit: deferred.
        answer = inst.submit(message(rcpts=("big",)), flags=FLAG_MAP)
        self.assertEqual((answer.status, answer.reason), (STAT_DEFER, "4.6.0 Alias expansion error"))
        inst.wait_for_log("%s: unreasonable virtual_alias_maps map expansion size for big%s -- "
                          "deferring delivery" % (answer.queue_id, H))
        self.assertFalse(os.path.exists(inst.queue_file("incoming", answer.queue_id)))

    def test_success_notice_of_expansion(self):
        inst = self.inst
        # NOTIFY=SUCCESS: one trace record, and the groups lose success.
        answer, records = self.submit(rcpts=("n 2", "pair", "n 10", "self"))
        self.assertEqual(recipients(records), [(1, "p1" + H), (1, "p2" + H),
                                               (8, "self" + H), (8, "other" + H)])
        with open(inst.path("trace", answer.queue_id)) as f:
            log = f.read()
        self.assertEqual(log.count("reason=alias expanded"), 2, log)
        self.assertIn("recipient=pair%s\noriginal_recipient=pair\nnotify_flags=2\n"
                      "status=2.0.0\naction=expanded\n" % H, log)
        # Without success in the notify value: no trace record.
        answer, records = self.submit(rcpts=("n 4", "pair"))
        self.assertEqual(recipients(records), [(4, "p1" + H), (4, "p2" + H)])
        self.assertFalse(os.path.exists(inst.path("trace", answer.queue_id)))
        # A message that fails leaves no trace log behind.
        answer = inst.submit(message(rcpts=("n 2", "pair", "big")), flags=FLAG_MAP)
        self.assertEqual(answer.status, STAT_DEFER, answer)
        self.assertFalse(os.path.exists(inst.path("trace", answer.queue_id)))

    def test_automatic_bcc(self):
        # Both tables name copy once, carol's copy is a list; archive last.
        answer, records = self.submit(flags=FLAG_MAP | FLAG_BCC, rcpts=("bob", "carol"))
        self.assertEqual(recipients(records), [
            (1, "copy" + H), (None, "bob" + H), (None, "carol" + H), (1, "m1" + H),
            (1, "m2" + H), (1, "archive" + H)])
        # Without enable_automatic_bcc: none.
        answer, records = self.submit(rcpts=("bob",))
        self.assertEqual(recipients(records), [(None, "bob" + H)])


class LookupErrorTest(unittest.TestCase):
    def test_lookup_failures_are_write_errors(self):
        cases = [
            # parameter, request flags, the warning after the queue id
            ("canonical_maps", FLAG_MAP, "canonical_maps map lookup problem for alice" + H),
            ("virtual_alias_maps", FLAG_MAP,
             "virtual_alias_maps map lookup problem for bob%s -- deferring delivery" % H),
            ("header_checks", 0x02, "header_checks map lookup problem -- deferring delivery"),
            ("body_checks", 0x02, "body_checks map lookup problem -- deferring delivery"),
        ]
        for name, flags, warning in cases:
            with self.subTest(name):
                inst = MiniInstance(self, main_cf={name: "fail:" + name})
                inst.start()
                answer = inst.submit(message(), flags=flags)
                self.assertEqual(answer.status, STAT_WRITE, answer)
                inst.wait_for_log("%s: %s" % (answer.queue_id, warning))
                # Without the flag the table is not consulted.
                self.assertEqual(inst.submit(message()).status, 0)
                inst.stop()


if __name__ == "__main__":
    unittest.main()
