"""The cleanup service in a mini instance: the queue-file layout it
writes (golden dumps, with and without mail filters), the record checks
of the envelope and the extracted segment, hold, discard and size limits,
and the wake-up of the queue manager."""

import os
import re
import socket
import stat
import unittest

from mini_instance import MYHOSTNAME, MiniInstance

ARRIVAL = 1700000000
HOST = "@" + MYHOSTNAME

# Request flags and status bits of the cleanup stream.
FLAG_HOLD = 0x04
FLAG_DISCARD = 0x08
STAT_BAD = 0x01
STAT_SIZE = 0x04
STAT_RCPT = 0x40


def message(sender="alice", rcpts=("bob",), headers=("Subject: hi",), body=("body",),
            envelope=(), extracted=()):
    """cleanup_client lines of one message."""
    lines = ["T %d 0" % ARRIVAL] + list(envelope) + ["S " + sender]
    lines += [r if r[:2] == "W " else "R " + r for r in rcpts]
    lines += ["M"] + ["N " + h for h in headers] + ["N"] + ["N " + b for b in body]
    lines += ["X"] + list(extracted) + ["E"]
    return lines


def without_times(records):
    """(type, data) of each record, the create_time value masked."""
    return [(t, re.sub(r"^create_time=\d+$", "create_time=*", d)) for _, t, _, d in records]


def size_fields(records):
    return [int(f) for f in records[0][3].split()]


class CleanupTest(unittest.TestCase):
    def instance(self, **main_cf):
        inst = MiniInstance(self, main_cf=main_cf)
        inst.start()
        return inst

    def assert_complete(self, inst, queue, answer):
        self.assertEqual(answer.status, 0, answer)
        path = inst.queue_file(queue, answer.queue_id)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode) & 0o700, 0o700)
        return inst.dump(queue, answer.queue_id)

    def assert_no_file(self, inst, answer):
        for queue in ("incoming", "hold"):
            self.assertFalse(os.path.exists(inst.queue_file(queue, answer.queue_id)),
                             "%s/%s" % (queue, answer.queue_id))

    def check_size_record(self, records):
        """Field 1 = offset of X - field 2; field 2 = the record after M."""
        fields = size_fields(records)
        offsets = {t: o for o, t, _, _ in reversed(records)}
        after_m = [o for (o, t, _, _), nxt in zip(records, records[1:]) if t == "M"]
        m_index = [i for i, r in enumerate(records) if r[1] == "M"][0]
        self.assertEqual(fields[1], records[m_index + 1][0], after_m)
        self.assertEqual(fields[0], offsets["X"] - fields[1])
        self.assertEqual(fields[4], fields[0])
        return fields

    # ---- Layout ----

    def test_layout_without_filters(self):
        inst = self.instance(delay_warning_time="4h")
        answer = inst.submit(message())
        records = self.assert_complete(inst, "incoming", answer)
        # A message from this host gets the missing headers, after the last one.
        got = [(t, re.sub(r"^Message-Id: <\d{14}\.%s@" % answer.queue_id, "Message-Id: <*@", d))
               for t, d in without_times(records)]
        self.assertEqual(got[1:], [
            ("T", "%d 0" % ARRIVAL),
            ("A", "create_time=*"),
            ("S", "alice" + HOST),
            ("W", "%15d" % (ARRIVAL + 4 * 3600)),
            ("O", "bob"),
            ("R", "bob" + HOST),
            ("M", ""),
            ("N", "Subject: hi"),
            ("N", "Message-Id: <*@" + MYHOSTNAME + ">"),
            ("N", "Date: Tue, 14 Nov 2023 22:13:20 +0000 (UTC)"),
            ("N", "From: alice" + HOST),
            ("N", ""),
            ("N", "body"),
            ("X", ""),
            ("E", ""),
        ])
        self.assertEqual(records[0][1:3], ("C", 79))
        fields = self.check_size_record(records)
        self.assertEqual(fields[2:4], [1, 0])
        self.assertEqual(inst.fifo.wait_for(1), b"W")

        # A warning time from the client is the only one.
        answer = inst.submit(message(envelope=["W %15d" % 5]))
        records = self.assert_complete(inst, "incoming", answer)
        self.assertEqual([d for _, t, _, d in records if t == "W"], ["%15d" % 5])
        # One after the service's own is dropped.
        answer = inst.submit(message(rcpts=("bob", "W %15d" % 5, "carol")))
        records = self.assert_complete(inst, "incoming", answer)
        self.assertEqual([d for _, t, _, d in records if t == "W"], ["%15d" % (ARRIVAL + 14400)])
        # Recipients mixed with other records: the whole envelope is read.
        self.assertEqual(size_fields(records)[2:4], [2, 0x01])
        # The null sender gets none.
        answer = inst.submit(message(sender=""))
        records = self.assert_complete(inst, "incoming", answer)
        self.assertEqual([t for _, t, _, _ in records if t == "W"], [])
        self.assertEqual(inst.fifo.wait_for(4), b"WWWW")

    def test_layout_with_filters(self):
        inst = self.instance(non_ingressd_milters="inet:127.0.0.1:9")
        answer = inst.submit(message(sender="a@b.c", headers=("Subject: hi", "X-Long-Header: 0123456789")))
        records = self.assert_complete(inst, "incoming", answer)
        types = "".join(t for _, t, _, _ in records)
        # Message-Id, Date and the short From (padded) are added.
        self.assertEqual(types, "CTASpORpMNwNNNNwpNNpXpE")
        by_type = without_times(records)
        sender = records[3]
        self.assertEqual(sender[1:], ("S", 5, "a@b.c"))
        dummy = records[4]
        self.assertEqual(dummy[3], " " * 7 + "0")
        self.assertEqual(records[5][0] - sender[0], 17)
        subject, pad = records[9], records[10]
        self.assertEqual((subject[1], pad[1], pad[3]), ("N", "w", " 0"))
        self.assertEqual(records[11][0] - subject[0], 17)
        for (_, t, length, data) in records:
            if t == "p" and data.strip() == "0" and length == 15:
                self.assertEqual(data, "%15d" % 0)
        placeholders = [i for i, (_, t, n, _) in enumerate(records) if t == "p" and n == 15]
        # Before M, after the headers, after the body, before the extracted recipients.
        self.assertEqual([types[i + 1] for i in placeholders], ["M", "N", "X", "E"])
        self.assertEqual(by_type[placeholders[1] + 1], ("N", ""))
        self.check_size_record(records)

        # All recipients in the extracted segment: the recipient append
        # point still stands right before M.
        answer = inst.submit(message(rcpts=(), extracted=["R carol"]))
        records = self.assert_complete(inst, "incoming", answer)
        types = "".join(t for _, t, _, _ in records)
        self.assertEqual(types, "CTASpMNwNNNpNNpXpORE")
        self.assertEqual(size_fields(records)[2], 1)

    # ---- Case tables ----

    def test_protocol_cases(self):
        inst = self.instance()
        long_line = "x" * 5000
        cases = [
            # name, records, submit options, status, file kept
            ("no flags list", message(), {"send_flags": False}, STAT_BAD, False),
            ("no end record", message(), {"close_after": len(message()) - 1}, STAT_BAD, False),
            ("no recipient", message(rcpts=()), {}, STAT_RCPT, False),
            ("client pointer", message(envelope=["p %15d" % 0]), {}, STAT_BAD, False),
            ("client padding", message(envelope=["w 0"]), {}, STAT_BAD, False),
            ("recipient before sender", ["T 1 0", "R bob", "S alice", "M", "X", "E"], {},
             STAT_BAD, False),
            ("extracted recipient, no sender", ["T 1 0", "M", "X", "R bob", "E"], {}, STAT_BAD,
             False),
            ("two senders", message(envelope=["S carol"]), {}, STAT_BAD, False),
            ("unexpected type in envelope", message(envelope=["N text"]), {}, STAT_BAD, False),
            ("malformed attribute", message(envelope=["A novalue"]), {}, STAT_BAD, False),
            ("bad rewrite context", message(envelope=["A rewrite_context=elsewhere"]), {},
             STAT_BAD, False),
            ("two envelope ids", message(envelope=["i one", "i two"]), {}, STAT_BAD, False),
            ("bad envelope id", message(envelope=["i bad\\nid"]), {}, STAT_BAD, False),
            ("two RET", message(envelope=["< 1", "< 2"]), {}, STAT_BAD, False),
            ("bad RET", message(envelope=["< 3"]), {}, STAT_BAD, False),
            ("bad filter count", message(envelope=["m x"]), {}, STAT_BAD, False),
            ("hold", message(), {"flags": FLAG_HOLD}, 0, True),
            ("discard", message(), {"flags": FLAG_DISCARD}, 0, False),
            ("long line", message(body=(long_line,)), {}, 0, True),
        ]
        for name, records, options, status, kept in cases:
            with self.subTest(name):
                answer = inst.submit(records, **options)
                self.assertEqual(answer.status, status, answer)
                if not kept:
                    self.assert_no_file(inst, answer)

    def test_held_and_discarded_messages(self):
        inst = self.instance()
        held = inst.submit(message(), flags=FLAG_HOLD)
        self.assert_complete(inst, "hold", held)
        self.assertFalse(os.path.exists(inst.queue_file("incoming", held.queue_id)))
        extra = inst.submit(message(envelope=["f %d" % FLAG_HOLD]))
        self.assert_complete(inst, "hold", extra)
        bad_extra = inst.submit(message(envelope=["f %d" % 0x40]))
        self.assert_complete(inst, "incoming", bad_extra)
        inst.wait_for_log("%s: ignoring bad extra flags: 0x40" % bad_extra.queue_id)
        discarded = inst.submit(message(envelope=["f %d" % FLAG_DISCARD]))
        self.assertEqual(discarded.status, 0)
        self.assert_no_file(inst, discarded)
        # Only the message that went to incoming woke the queue manager.
        self.assertEqual(inst.fifo.wait_for(1), b"W")
        self.assertEqual(inst.wakeups(), b"W")

    def test_long_line_split(self):
        inst = self.instance(line_length_limit="2048")
        answer = inst.submit(message(body=("y" * 5000,)))
        records = self.assert_complete(inst, "incoming", answer)
        text = [(t, n) for _, t, n, _ in records if t in "NL"]
        body = text[text.index(("N", 0)) + 1:]
        self.assertEqual(body, [("L", 2048), ("L", 2048), ("N", 904)])

    def test_envelope_records(self):
        inst = self.instance()
        envelope = ["T 1700000001 5", "i envid-1", "< 2", "A rewrite_context=remote",
                    "A spurious="]
        answer = inst.submit(message(envelope=envelope, rcpts=("bob",)))
        records = self.assert_complete(inst, "incoming", answer)
        got = without_times(records)
        # Two time records: the first kept, a create_time after each.
        self.assertEqual([d for t, d in got if t == "T"], ["%d 0" % ARRIVAL])
        self.assertEqual([d for t, d in got if t == "A" and d.startswith("create_time")],
                         ["create_time=*", "create_time=*"])
        self.assertIn(("i", "envid-1"), got)
        self.assertIn(("<", "2"), got)
        self.assertIn(("A", "rewrite_context=remote"), got)
        inst.wait_for_log('%s: spurious null attribute value for "spurious" -- ignored'
                          % answer.queue_id)

        cases = [
            # pending records before R, expected attribute records, warning
            (["n 6"], ["notify_flags=6"], None),
            (["A notify_flags=8"], ["notify_flags=8"], None),
            (["n 3"], [], "ignoring malformed DSN notify record <3>"),
            (["n 0"], [], "ignoring malformed DSN notify record <0>"),
            (["n x1"], [], "ignoring malformed DSN notify record <x1>"),
            (["n 1"], ["notify_flags=1"], None),
            (["n 2", "n 4"], ["notify_flags=4"], "ignoring out-of-order DSN notify record <2>"),
            (["o rfc822;bob@x"], ["dsn_orig_rcpt=rfc822;bob@x"], None),
            (["o one", "o two"], ["dsn_orig_rcpt=two"],
             "ignoring out-of-order DSN original recipient record <two>"),
            (["O first", "O second"], [], "ignoring out-of-order original recipient record"),
        ]
        for pending, attrs, warning in cases:
            with self.subTest(pending=pending):
                lines = ["T 1 0", "S alice"] + pending + ["R bob", "M", "X", "E"]
                answer = inst.submit(lines)
                records = self.assert_complete(inst, "incoming", answer)
                got = [d for _, t, _, d in records if t == "A" and not d.startswith("create")]
                self.assertEqual(got, attrs)
                # Every accepted notify record adds its bits to the hints.
                opts = 0
                for value in (p.split("=")[-1].split()[-1] for p in pending if "notify" in p
                              or p.startswith("n ")):
                    if value in ("1", "2", "4", "6", "8", "10", "12", "14"):
                        opts |= int(value) << 1
                self.assertEqual(size_fields(records)[3], opts)
                if warning:
                    inst.wait_for_log("%s: %s" % (answer.queue_id, warning))

        # The original recipient record goes with the recipient.
        answer = inst.submit(["T 1 0", "S alice", "O first", "O second", "R bob", "M", "X", "E"])
        records = self.assert_complete(inst, "incoming", answer)
        self.assertEqual([d for _, t, _, d in records if t == "O"], ["second"])

    def test_attribute_limit(self):
        inst = self.instance(queue_file_attribute_count_limit="3")
        # log_message_origin is already in the table: two more fit.
        ok = inst.submit(message(envelope=["A a1=1", "A a2=2", "A a1=again"]))
        self.assertEqual(ok.status, 0, ok)
        bad = inst.submit(message(envelope=["A a1=1", "A a2=2", "A a3=3"]))
        self.assertEqual(bad.status, STAT_BAD, bad)
        inst.wait_for_log("%s: message rejected: attribute count exceeds limit 3" % bad.queue_id)

    def test_duplicates_and_limits(self):
        # The file may hold message_size_limit + header_size_limit bytes.
        inst = self.instance(duplicate_filter_limit="1", message_size_limit="20000",
                             header_size_limit="1000")
        answer = inst.submit(message(rcpts=("bob", "carol", "bob", "carol")))
        records = self.assert_complete(inst, "incoming", answer)
        # Only bob is remembered: carol is written again.
        self.assertEqual([d for _, t, _, d in records if t == "R"],
                         ["bob" + HOST, "carol" + HOST, "carol" + HOST])
        self.assertEqual(size_fields(records)[2], 3)
        # Too big: the whole message, or a single record over the limit.
        for body in (["z" * 1000] * 30, ["z" * 30000]):
            with self.subTest(lines=len(body)):
                big = inst.submit(message(body=body))
                self.assertEqual(big.status, STAT_SIZE, big)
                self.assert_no_file(inst, big)

    def test_duplicate_recipients(self):
        inst = self.instance()
        answer = inst.submit(message(rcpts=("bob", "bob", "carol")))
        records = self.assert_complete(inst, "incoming", answer)
        self.assertEqual([d for _, t, _, d in records if t == "R"], ["bob" + HOST, "carol" + HOST])
        # The empty recipient becomes empty_address_recipient.
        answer = inst.submit(message(rcpts=("",)))
        records = self.assert_complete(inst, "incoming", answer)
        self.assertEqual([d for _, t, _, d in records if t == "R"], ["MAILER-DAEMON" + HOST])
        # The mailer-daemon sender becomes the null sender.
        answer = inst.submit(message(sender="MAILER-DAEMON"))
        records = self.assert_complete(inst, "incoming", answer)
        self.assertEqual([d for _, t, _, d in records if t == "S"], [""])

    def test_bad_class_list_is_fatal_at_start_up(self):
        # The sender list knows only the two sender classes.
        inst = self.instance(sender_canonical_classes="envelope_sender, envelope_recipient")
        # A client makes the master start a process, which ends at once.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
            client.connect(inst.path("public", "cleanup"))
            inst.wait_for_log('unknown sender_canonical_classes value "envelope_recipient"')
        self.assertEqual(inst.queue_ids("incoming"), [])


if __name__ == "__main__":
    unittest.main()
