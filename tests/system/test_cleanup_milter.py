"""Mail filters in the cleanup service, for mail that does not come from
the SMTP server: the SMTP events it emulates for the filters of
non_ingressd_milters, the macros they see, how each verdict becomes the
fate of the message, and the edits of the queue file that filters ask
for, checked as golden dumps in file order and in reading order."""

import os
import re
import unittest

from mail_instance import wait_until
from mini_instance import MYHOSTNAME, MiniInstance
from system_accounts import add_test_user, maildir_messages
from milter_fixture import MilterFilter, RawMilterPeer

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")

ARRIVAL = 1700000000
H = "@" + MYHOSTNAME

FLAG_BOUNCE = 0x01
FLAG_DISCARD = 0x08
FLAG_MILTER = 0x40
FLAG_SMTP_REPLY = 0x80
PICKUP_FLAGS = 0x73
BATCHIND_FLAGS = 0x72
STAT_CONT = 0x08
STAT_DEFER = 0x100


def message(sender="alice", rcpts=("bob",), headers=("Subject: hi",), body=("body",),
            envelope=()):
    lines = ["T %d 0" % ARRIVAL] + list(envelope) + ["S " + sender]
    lines += ["R " + r for r in rcpts]
    lines += ["M"] + ["N " + h for h in headers] + ["N"] + ["N " + b for b in body]
    return lines + ["X", "E"]



def masked(text, queue_id):
    """A dump with the values that change per run masked, lengths kept."""
    text = text.replace(queue_id, "Q" * len(queue_id))
    text = re.sub(r"create_time=\d+", lambda m: "create_time=" + "9" * (len(m.group()) - 12), text)
    return re.sub(r"<\d{14}\.", "<YYYYMMDDhhmmss.", text)


def dump_text(records):
    return "".join("%d %s %d %s\n" % r for r in records)


def content(records):
    """The content lines of a reading-order dump."""
    types = [r[1] for r in records]
    return [r[3] for r in records[types.index("M") + 1:types.index("X")] if r[1] in "NL"]


class MilterCase(unittest.TestCase):
    def start(self, scenarios, services=("cleanup", "rewrited"), down=(), tables=None,
              **main_cf):
        """An instance whose cleanup service uses one filter per scenario
        (in order), plus a filter endpoint for each name in down where
        nothing listens. tables: {name: text} written to the configuration
        directory, where "%(config)s" in a setting points."""
        inst = MiniInstance(self, services=services)
        for name, text in (tables or {}).items():
            inst._write_config(name, text)
        main_cf = {k: v.replace("%(config)s", inst.config_dir) for k, v in main_cf.items()}
        self.filters = []
        for n, scenario in enumerate(scenarios):
            f = MilterFilter(inst.path(), scenario, name="filter%d" % n)
            f.__enter__()
            self.addCleanup(f.__exit__, None, None, None)
            os.chmod(f.socket_path, 0o666)
            self.filters.append(f)
        endpoints = [f.endpoint for f in self.filters]
        endpoints += ["unix:" + inst.path(name + ".sock") for name in down]
        settings = {"non_ingressd_milters": " ".join(endpoints)}
        settings.update(main_cf)
        inst.write_main_cf(**settings)
        inst.start()
        self.inst = inst
        return inst

    def submit(self, flags=FLAG_MILTER, **kwargs):
        return self.inst.submit(message(**kwargs), flags=flags)

    def kept(self, answer, queue="incoming"):
        self.assertEqual(answer.status, 0, answer)
        return self.inst.dump(queue, answer.queue_id, follow=True)

    def assert_no_file(self, answer):
        for queue in ("incoming", "hold"):
            self.assertFalse(os.path.exists(self.inst.queue_file(queue, answer.queue_id)))

    def golden(self, name, text):
        path = os.path.join(GOLDEN, name)
        if os.environ.get("WRITE_GOLDEN"):
            with open(path, "w") as f:
                f.write(text)
        with open(path) as f:
            self.assertEqual(text, f.read(), name)


class EventTest(MilterCase):
    MACROS = ["{_}", "j", "{i}", "{daemon_name}", "v", "{client_addr}", "{client_name}",
              "{client_port}", "{mail_addr}", "{rcpt_addr}"]
    CONNECT_MACROS = "j {daemon_name} v {_} {client_addr} {client_name} {client_port}"

    def events(self, **kwargs):
        """The events that the filter saw for one more message."""
        before = len(self.filters[0].callbacks())
        answer = self.submit(**kwargs)
        self.assertEqual(answer.status, 0, answer)
        f = self.filters[0]
        wait_until(lambda: any(c["cb"] == "close" for c in f.callbacks()[before:]),
                   what="the filter's close")
        calls = f.callbacks()[before:]
        return answer, [c for c in calls if c["cb"] in ("connect", "hello", "envfrom", "envrcpt",
                                                      "data")]

    def test_emulated_events_and_macros(self):
        self.start([{"macros": self.MACROS}], milter_macro_v="Vantrel test",
                   milter_connect_macros=self.CONNECT_MACROS)
        # Without client attributes the filter sees the loopback client.
        answer, calls = self.events(sender="a b", rcpts=("bob", "carol@other.test"))
        self.assertEqual([(c["cb"], c["args"]) for c in calls], [
            ("connect", ["localhost", 2, ["127.0.0.1", 0]]),
            ("hello", ["localhost"]),
            ("envfrom", ['"a b"' + H]),
            # One RCPT per recipient, as rewritten.
            ("envrcpt", ["bob" + H]),
            ("envrcpt", ["carol@other.test"]),
            ("data", []),
        ])
        macros = dict(calls[0]["macros"], **calls[-1]["macros"])
        self.assertEqual(macros["{_}"], "localhost [127.0.0.1]")
        self.assertEqual(macros["{i}"], answer.queue_id)
        self.assertEqual((macros["j"], macros["{daemon_name}"]), (MYHOSTNAME, MYHOSTNAME))
        self.assertEqual((macros["{client_addr}"], macros["{client_port}"]), ("127.0.0.1", "0"))
        self.assertEqual(macros["{mail_addr}"], '"a b"' + H)
        self.assertEqual(macros["{rcpt_addr}"], "carol@other.test")
        self.assertEqual(calls[0]["macros"]["v"], "Vantrel test")

    def test_client_attributes_and_null_sender(self):
        self.start([{"macros": self.MACROS}], milter_connect_macros=self.CONNECT_MACROS)
        attrs = ["A client_name=client.example", "A reverse_client_name=other.example",
                 "A client_address=192.0.2.7", "A client_port=2525", "A client_address_type=2",
                 "A helo_name=helo.example"]
        _, calls = self.events(sender="", envelope=attrs)
        self.assertEqual(calls[0]["args"][0], "client.example")
        self.assertEqual(calls[1]["args"], ["helo.example"])
        self.assertEqual(calls[2]["args"], [""])
        macros = calls[0]["macros"]
        self.assertEqual(macros["{_}"], "other.example [192.0.2.7] (may be forged)")
        self.assertEqual((macros["{client_name}"], macros["{client_port}"]),
                         ("client.example", "2525"))
        # An address type that is no number: the loopback client again.
        _, calls = self.events(envelope=attrs[:4] + ["A client_address_type=ipv4"])
        self.assertEqual(calls[0]["args"], ["localhost", 2, ["127.0.0.1", 0]])


class VerdictTest(MilterCase):
    def assert_log(self, pattern):
        self.inst.wait_for_log(pattern)

    def test_recipient_reject_defers(self):
        self.start([{"verdicts": {"envrcpt": "reject"}}])
        answer = self.submit()
        self.assertEqual((answer.status, answer.reason),
                         (STAT_DEFER, "4.3.5 Server configuration error"), answer)
        self.assert_no_file(answer)
        self.assert_log("milter configuration error: can't reject recipient in non-ingressd(8) "
                        "submission")
        self.assert_log(answer.queue_id + ": deferring delivery of this message")

    def test_end_of_message_verdicts(self):
        tempfail = ["451", "4.7.1", "Try again later"]
        reject = ["550", "5.7.1", "Go away"]
        bare = ["550", None, "Go away"]
        # (scenario, flags, status, reason, file queue or None)
        cases = [
            ({"verdicts": {"eom": "tempfail"}, "setreply": {"eom": tempfail}}, FLAG_MILTER,
             STAT_DEFER, "4.7.1 Try again later", None),
            ({"verdicts": {"eom": "tempfail"}, "setreply": {"eom": tempfail}},
             FLAG_MILTER | FLAG_SMTP_REPLY, STAT_DEFER, "451 4.7.1 Try again later", None),
            ({"verdicts": {"eom": "reject"}, "setreply": {"eom": reject}}, FLAG_MILTER,
             STAT_CONT, "5.7.1 Go away", None),
            # Returned to the sender when the client asks for it; a text
            # without enhanced code too.
            ({"verdicts": {"eom": "reject"}, "setreply": {"eom": reject}}, PICKUP_FLAGS, 0,
             "5.7.1 Go away", None),
            ({"verdicts": {"eom": "reject"}, "setreply": {"eom": bare}}, PICKUP_FLAGS, 0,
             "Go away", None),
            ({"verdicts": {"eom": "discard"}}, FLAG_MILTER, 0, "", None),
            ({"quarantine": "look at it"}, FLAG_MILTER, 0, "", "hold"),
        ]
        for scenario, flags, status, reason, queue in cases:
            with self.subTest(scenario=scenario, flags=flags):
                self.start([scenario], services=("cleanup", "rewrited", "bounce"))
                answer = self.submit(flags=flags)
                self.assertEqual((answer.status, answer.reason), (status, reason), answer)
                if queue:
                    self.assertTrue(os.path.exists(self.inst.queue_file(queue, answer.queue_id)))
                else:
                    self.assert_no_file(answer)
                if flags & FLAG_BOUNCE:
                    self.assert_log("%s: sender non-delivery notification" % answer.queue_id)
                self.inst.stop()

    def test_reject_line_and_redundant_replies(self):
        self.start([{"verdicts": {"eom": "reject"}, "setreply": {"eom": ["550", "5.7.1", "No"]}},
                    {"verdicts": {"eom": "tempfail"}}])
        answer = self.submit(flags=FLAG_MILTER | FLAG_SMTP_REPLY)
        self.assertEqual((answer.status, answer.reason), (STAT_CONT, "550 5.7.1 No"), answer)
        self.assert_log("%s: milter-reject: END-OF-MESSAGE from localhost[127.0.0.1]: 5.7.1 No; "
                        "from=<alice%s> to=<bob%s>" % (answer.queue_id, H, H))

    def test_quarantine_default_with_filter_down(self):
        self.start([], down=["gone"], milter_default_action="quarantine")
        answer = self.submit()
        self.assertEqual(answer.status, 0, answer)
        self.assertTrue(os.path.exists(self.inst.queue_file("hold", answer.queue_id)))
        self.assert_log("%s: milter-hold: CONNECT from localhost[127.0.0.1]: milter triggers "
                        "HOLD action;" % answer.queue_id)
        self.assertEqual(len([t for t in self.inst.log.texts() if "milter-hold" in t]), 1)

    def shutdown_peer(self):
        """A raw filter that asks to end the session at the end of the
        message (the filter library's "S")."""
        def handler(session):
            session.negotiate()
            while True:
                cmd, _ = session.recv()
                if cmd == "E":
                    session.send("4")
                    return
                if cmd in "CHMRTLNB":
                    session.send("c")
        inst = MiniInstance(self, services=("cleanup", "rewrited", "bounce"))
        peer = RawMilterPeer(inst.path(), handler)
        peer.__enter__()
        self.addCleanup(peer.__exit__, None, None, None)
        os.chmod(peer.socket_path, 0o666)
        inst.write_main_cf(non_ingressd_milters=peer.endpoint)
        inst.start()
        self.inst = inst

    def test_shutdown_reply_rejects_content(self):
        self.shutdown_peer()
        answer = self.submit()
        self.assertEqual((answer.status, answer.reason),
                         (STAT_CONT, "5.7.1 message content rejected"), answer)
        self.assert_no_file(answer)
        self.assert_log("%s: milter-reject: END-OF-MESSAGE from localhost[127.0.0.1]: message "
                        "content rejected;" % answer.queue_id)
        # A client that asks for returns gets the message returned.
        answer = self.submit(flags=PICKUP_FLAGS)
        self.assertEqual(answer.status, 0, answer)
        self.assert_no_file(answer)
        self.assert_log("%s: sender non-delivery notification" % answer.queue_id)

    def test_without_enable_milters_no_filter_is_asked(self):
        self.start([{"verdicts": {"connect": "reject"}}])
        answer = self.submit(flags=0)
        self.kept(answer)
        self.assertEqual(self.filters[0].callbacks(), [])


HEADERS = ("Received: by local", "Subject: hi", "X-A: one", "From: alice" + H,
           "Message-Id: <1@example.test>", "Date: Mon, 1 Jan 2024 00:00:00 +0000")


def record_size(data):
    n, rest = 1, len(data.encode()) >> 7
    while rest:
        n, rest = n + 1, rest >> 7
    return 1 + n + len(data.encode())


def size_fields(records):
    return [int(f) for f in records[0][3].split()]


class HeaderEditTest(MilterCase):
    def edited(self, edits, **kwargs):
        self.start([{"edits": edits}])
        answer = self.submit(headers=HEADERS, **kwargs)
        records = self.kept(answer)
        self.inst.stop()
        return answer, records

    def test_header_edits(self):
        base = list(HEADERS)
        # (edits, the headers as a reader sees them)
        cases = [
            ([["addheader", "X-Added", "yes"]], base + ["X-Added: yes"]),
            # Position 0 goes before the receiving service's own header,
            # 1 before the first header that filters see.
            ([["addheader", "X-New", "v", 0]], ["X-New: v"] + base),
            ([["addheader", "X-New", "v", 1]], base[:1] + ["X-New: v"] + base[1:]),
            # A second occurrence of a single header is appended.
            ([["chgheader", "Subject", 2, "new"]], base + ["Subject: new"]),
            # Changed twice: only the newest text, in place.
            ([["chgheader", "X-A", 1, "two"], ["chgheader", "X-A", 1, "three"]],
             base[:2] + ["X-A: three"] + base[3:]),
            ([["chgheader", "X-A", 1, ""]], base[:2] + base[3:]),
            ([["chgheader", "X-None", 1, ""]], base),
            # The first header is not the filters' to change.
            ([["chgheader", "Received", 1, "x"]], base + ["Received: x"]),
        ]
        for edits, headers in cases:
            with self.subTest(edits=edits):
                _, records = self.edited(edits)
                text = content(records)
                self.assertEqual(text[:text.index("")], headers)
                self.assertEqual(text[text.index(""):], ["", "body"])

    def test_combined_edits_golden(self):
        edits = [["addheader", "X-Added", "yes"], ["addheader", "X-First", "top", 0],
                 ["chgheader", "X-A", 1, "two"], ["chgheader", "X-A", 1, "three"],
                 ["chgheader", "Subject", 1, ""], ["chgfrom", "<new@other.test>"],
                 ["addrcpt", "<carol@other.test>"], ["delrcpt", "<bob" + H + ">"]]
        answer, records = self.edited(edits, rcpts=("bob" + H, "dave"))
        self.golden("cleanup_milter_edits_file.txt",
                    masked(dump_text(sorted(records)), answer.queue_id))
        self.golden("cleanup_milter_edits_read.txt", masked(dump_text(records), answer.queue_id))


class EnvelopeEditTest(MilterCase):
    def edited(self, edits, flags=FLAG_MILTER, **kwargs):
        self.start([{"edits": edits}], **kwargs.pop("main_cf", {}))
        answer = self.submit(flags=flags, **kwargs)
        return answer, self.kept(answer)

    def envelope(self, records):
        return [(t, d) for _, t, _, d in records if t in ("S", "R", "O", "/")]

    def test_change_sender(self):
        canonical = os.path.join(self.id().split(".")[-1] + ".canonical")
        answer, records = self.edited(
            [["chgfrom", "<new@other.test>", "SIZE=10"]], flags=FLAG_MILTER | 0x20,
            main_cf={"sender_canonical_maps": "static:mapped@other.test"})
        self.assertEqual(self.envelope(records)[0], ("S", "mapped@other.test"))
        self.inst.wait_for_log("%s: cleanup_chg_from: ignoring ESMTP arguments \"SIZE=10\""
                               % answer.queue_id)
        del canonical
        self.inst.stop()
        # Two addresses: the first is taken.
        answer, records = self.edited([["chgfrom", "a@other.test, b@other.test"]])
        self.assertEqual(self.envelope(records)[0], ("S", "a@other.test"))
        self.inst.wait_for_log("Milter request to add multi-sender")

    def test_add_and_delete_recipients(self):
        virtual = "list%s m1%s, m2%s\n" % (H, H, H)
        self.start([{"edits": [["addrcpt", "<carol@other.test>"], ["addrcpt", "<carol@other.test>"],
                               ["addrcpt", "<dave@other.test>", "NOTIFY=NEVER"],
                               ["addrcpt", "<>"], ["delrcpt", "<list" + H + ">"]]}])
        self.inst._write_config("virtual", virtual)
        self.inst.write_main_cf(virtual_alias_maps="texthash:" + os.path.join(
            self.inst.config_dir, "virtual"), non_ingressd_milters=self.filters[0].endpoint)
        self.inst.stop()
        self.inst.start()
        answer = self.submit(flags=FLAG_MILTER | 0x20, rcpts=("bob", "list" + H))
        records = self.kept(answer)
        self.assertEqual(self.envelope(records), [
            ("S", "alice" + H), ("O", "bob"), ("R", "bob" + H),
            # Every record expanded from the deleted alias is cancelled.
            ("O", "list" + H), ("/", "m1" + H), ("O", "list" + H), ("/", "m2" + H),
            # Added: once each; the duplicate and the empty list add nothing.
            ("O", "carol@other.test"), ("R", "carol@other.test"),
            ("O", "dave@other.test"), ("R", "dave@other.test")])
        # The size record counts every recipient record written.
        self.assertEqual(size_fields(records)[2], 5)
        self.inst.wait_for_log("%s: cleanup_add_rcpt_par: ignoring ESMTP arguments "
                               "\"NOTIFY=NEVER\"" % answer.queue_id)


class BodyEditTest(MilterCase):
    def check_body(self, answer, records, body):
        text = content(records)
        self.assertEqual(text[text.index(""):], [""] + body)
        # The content length: the header part and the new body records.
        fields = size_fields(records)
        types = [r[1] for r in records]
        first = next(r[0] for r in records[types.index("M") + 1:] if r[1] == "N" and r[3] == "")
        expected = first - fields[1] + sum(record_size(line) for line in [""] + body)
        self.assertEqual(fields[4], expected)
        return first

    def test_shorter_and_longer_bodies(self):
        long_body = ["line %d of a body longer than the old one" % n for n in range(20)]
        for body in (["short"], long_body):
            with self.subTest(lines=len(body)):
                self.start([{"edits": [["replacebody", "".join(l + "\r\n" for l in body)]]}])
                answer = self.submit(body=("old body line one", "old body line two"))
                records = self.kept(answer)
                first = self.check_body(answer, records, body)
                # The new body begins where the old one began and, when
                # longer, continues in a region at the end of the file.
                types = [r[1] for r in records]
                xtra = records[types.index("X")][0]
                self.assertLess(first, xtra)
                last_line = [r for r in records if r[1] == "N"][-1]
                self.assertEqual(last_line[0] > xtra, body is long_body)
                self.inst.stop()

    def test_two_filters_reuse_regions(self):
        body1 = ["first filter %d" % n for n in range(30)]
        body2 = ["second filter %d" % n for n in range(30)]
        self.start([{"edits": [["replacebody", "".join(l + "\r\n" for l in body)]]}
                    for body in (body1, body2)])
        answer = self.submit()
        records = self.kept(answer)
        self.check_body(answer, records, body2)
        # The second body took the regions of the first: the file grew by
        # the first body only.
        size = os.path.getsize(self.inst.queue_file("incoming", answer.queue_id))
        raw_end = records[-1][0]
        self.assertLess(size - raw_end, sum(record_size(l) for l in body1) + 3 * 17 + 100)


class HandOverTest(MilterCase):
    """The cleanup client acts as the SMTP server: filters that saw the
    session are handed over in the record stream."""

    def test_handed_over_filter_gets_content_and_edits(self):
        self.start([{"edits": [["addheader", "X-Handed", "yes"]]}, {}])
        live, own = self.filters
        # The live filter is not cleanup's own: only the second one is.
        self.inst.write_main_cf(non_ingressd_milters=own.endpoint)
        self.inst.stop()
        self.inst.start()
        lines = message()
        lines[1:1] = ["m 0", "! milter " + live.endpoint]
        answer = self.inst.submit(lines, flags=FLAG_MILTER)
        records = self.kept(answer)
        text = content(records)
        self.assertEqual(text[text.index("") - 1:], ["X-Handed: yes", "", "body"])
        calls = [c["cb"] for c in live.callbacks(wait_for_cb="eom")]
        self.assertEqual(calls[:5], ["connect", "hello", "envfrom", "envrcpt", "data"])
        self.assertIn("body", calls)
        # A count of 0 alone keeps cleanup's own filters away too.
        lines = message()
        lines[1:1] = ["m 0"]
        self.kept(self.inst.submit(lines, flags=FLAG_MILTER))
        self.assertEqual(own.callbacks(), [])

    def test_broken_hand_over(self):
        self.start([])
        lines = message()
        lines[1:1] = ["m 1"]
        answer = self.inst.submit(lines, flags=FLAG_MILTER)
        self.assertEqual(answer.returncode, 1, answer)
        self.inst.wait_for_log("cleanup_milter_receive: milter receive failed")
        self.assertEqual(self.inst.queue_ids("incoming"), [])


HBC_RULES = """/^X-Reject: soft/ REJECT 4.7.0 later
/^X-Reject:/ REJECT not this
/^X-Discard:/ DISCARD
/^X-Hold:/ HOLD
/^X-Filter:/ FILTER smtp:[127.0.0.1]:10025
/^X-Redirect:/ REDIRECT other@example.test
/^X-Prepend:/ PREPEND X-Before: 1
/^X-Replace:/ REPLACE X-Replaced: yes
/^X-Ignore:/ IGNORE
"""


class MilterHeaderChecksTest(MilterCase):
    def checked(self, edits, flags=FLAG_MILTER, scenarios=()):
        self.start([{"edits": edits}] + list(scenarios), tables={"milter_checks": HBC_RULES},
                   milter_header_checks="regexp:%(config)s/milter_checks")
        return self.submit(flags=flags)

    def test_actions_on_filter_headers(self):
        # (edit, status, reason, queue, log text)
        cases = [
            (["addheader", "X-Reject", "now"], STAT_CONT, "5.7.1 not this", None,
             "milter-header-reject: header X-Reject: now from localhost[127.0.0.1];"),
            (["addheader", "X-Reject", "soft"], STAT_DEFER, "4.7.0 later", None,
             "milter-header-reject: header X-Reject: soft"),
            (["chgheader", "X-A", 1, "x"], 0, "", "incoming", None),
            (["addheader", "X-Discard", "1"], 0, "", None, "milter-header-discard: header"),
            (["addheader", "X-Hold", "1"], 0, "", "hold", "milter-header-hold: header"),
            (["addheader", "X-Prepend", "1"], 0, "", "incoming",
             "the milter_header/body_checks prepend action is not implemented"),
        ]
        for edit, status, reason, queue, log in cases:
            with self.subTest(edit=edit):
                answer = self.checked([edit])
                self.assertEqual((answer.status, answer.reason), (status, reason), answer)
                if queue:
                    self.assertTrue(os.path.exists(self.inst.queue_file(queue, answer.queue_id)))
                else:
                    self.assert_no_file(answer)
                if log:
                    self.inst.wait_for_log(log)
                self.inst.stop()

    def test_rejected_once_and_later_reply_ignored(self):
        answer = self.checked([["addheader", "X-Reject", "now"], ["addheader", "X-Later", "1"]],
                              scenarios=[{"verdicts": {"eom": "tempfail"}}])
        self.assertEqual((answer.status, answer.reason), (STAT_CONT, "5.7.1 not this"), answer)
        self.inst.wait_for_log("milter-header-reject")
        self.assertEqual(len([t for t in self.inst.log.texts() if "reject" in t]), 1)
        # The filter library ended the event with the checks' reply.
        self.assertEqual(len([t for t in self.inst.log.texts() if "milter-reject" in t]), 0)

    def test_replace_ignore_filter_redirect(self):
        answer = self.checked([["addheader", "X-Replace", "1"], ["addheader", "X-Ignore", "1"],
                               ["addheader", "X-Filter", "1"], ["addheader", "X-Redirect", "1"]])
        records = self.kept(answer)
        text = content(records)
        self.assertIn("X-Replaced: yes", text)
        self.assertFalse([line for line in text if line.startswith(("X-Ignore", "X-Replace:"))])
        # Linked at the meta append point, before the recipients of the
        # extracted segment.
        types = [r[1] for r in records]
        extracted = [(t, d) for _, t, _, d in records[types.index("X"):]]
        self.assertEqual([e for e in extracted if e[0] in ("L", ">")],
                         [("L", "smtp:[127.0.0.1]:10025"), (">", "other@example.test")])


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ReaderTest(MilterCase):
    def test_delivery_reads_the_edited_message(self):
        users = []
        inst = MiniInstance(self, services=("cleanup", "rewrited", "schedd", "local"),
                            main_cf={"home_mailbox": "Maildir/", "alias_maps": "", "biff": "no"})
        for n in range(3):
            users.append(add_test_user(self, inst, "cm%d%d" % (n, os.getpid() % 10000)))
        kept, deleted, added = ["%s%s" % (u.pw_name, H) for u in users]
        body = ["replaced line %d, longer than the old body" % n for n in range(40)]
        f = MilterFilter(inst.path(), {"edits": [
            ["chgheader", "X-A", 1, "two"], ["addheader", "X-Added", "yes"],
            ["delrcpt", "<%s>" % deleted], ["addrcpt", "<%s>" % added],
            ["replacebody", "".join(line + "\r\n" for line in body)]]})
        f.__enter__()
        self.addCleanup(f.__exit__, None, None, None)
        os.chmod(f.socket_path, 0o666)
        inst.write_main_cf(non_ingressd_milters=f.endpoint)
        inst.start()
        answer = inst.submit(message(rcpts=(kept, deleted), headers=HEADERS), flags=FLAG_MILTER)
        self.assertEqual(answer.status, 0, answer)
        inst.wait_for_log("%s: removed" % answer.queue_id, timeout=30)
        expected = "\n".join(list(HEADERS[:2]) + ["X-A: two"] + list(HEADERS[3:]) +
                              ["X-Added: yes", ""] + body) + "\n"
        for user in (users[0], users[2]):
            messages = maildir_messages(user.pw_dir)
            self.assertEqual(len(messages), 1, user.pw_name)
            text = messages[0]
            self.assertEqual(text[text.index(HEADERS[0]):], expected)
        self.assertEqual(maildir_messages(users[1].pw_dir), [])


if __name__ == "__main__":
    unittest.main()
