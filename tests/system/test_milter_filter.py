"""The mail filter client against a real filter on python3-milter: the
verdict of each event, reply codes, quarantine, skipping, two filters,
rejected recipients, macros, protocol versions, transports, the edit
requests after the end of the message, and the hand-over of a live filter
to a second process."""

import os
import socket
import tempfile
import unittest

from milter_fixture import MilterFilter, content_file, run_driver

SESSION = [
    "macro j host.example",
    "macro {daemon_name} vantreld",
    "macro v -",
    "macro i 4F2A1",
    "connect client.example 192.0.2.1 1234 4",
    "helo helo.example",
    "mail <s@example.com> SIZE=100",
    "rcpt <r@example.com>",
    "data",
    "message content.rec",
    "disc",
]

TEMPFAIL = "451 4.7.1 Service unavailable - try again later"
REJECT = "550 5.7.1 Command rejected"


class FilterCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="milter-")
        self.dir = self.tmp.name
        self.content = content_file(os.path.join(self.dir, "content.rec"),
                                    ["Received: by us", "Subject: hello", "X-Two:  spaced"],
                                    ["first line", "second line"])
        self.cwd = os.getcwd()
        os.chdir(self.dir)

    def tearDown(self):
        os.chdir(self.cwd)
        self.tmp.cleanup()

    def drive(self, endpoints, script=SESSION, options=()):
        r = run_driver(self.dir, endpoints, script, options)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines(), r.stderr

    def replies(self, lines):
        return {line.split(":")[0]: line.split(": ", 1)[1] for line in lines if ": " in line}


class VerdictTest(FilterCase):
    def test_each_verdict_per_event(self):
        # (callback, verdict, expected replies, callbacks the filter must not see)
        cases = [
            ("connect", "reject", {"connect": "reply " + REJECT, "helo": "reply " + REJECT,
                                   "message": "reply " + REJECT}, ["hello"]),
            ("connect", "tempfail", {"connect": "reply " + TEMPFAIL, "rcpt": "reply " + TEMPFAIL},
             ["envfrom"]),
            ("connect", "accept", {"connect": "continue", "mail": "continue",
                                   "message": "continue"}, ["hello", "header"]),
            ("connect", "discard", {"connect": "continue", "helo": "continue"}, []),
            ("hello", "reject", {"helo": "reply " + REJECT, "mail": "reply " + REJECT},
             ["envfrom"]),
            ("envfrom", "tempfail", {"mail": "reply " + TEMPFAIL}, ["envrcpt"]),
            ("envfrom", "accept", {"mail": "continue", "rcpt": "continue",
                                   "message": "continue"}, ["envrcpt", "header"]),
            ("envrcpt", "reject", {"rcpt": "reply " + REJECT, "data": "continue"}, []),
            ("envrcpt", "discard", {"rcpt": "reply D", "data": "continue",
                                    "message": "continue"}, ["data", "header"]),
            ("data", "reject", {"data": "reply " + REJECT}, []),
            ("header", "reject", {"message": "reply " + REJECT}, ["eoh", "body"]),
            ("eoh", "tempfail", {"message": "reply " + TEMPFAIL}, ["body"]),
            ("body", "discard", {"message": "reply D"}, ["eom"]),
            ("eom", "reject", {"message": "reply " + REJECT}, []),
            ("eom", "accept", {"message": "continue"}, []),
        ]
        # A transaction that a filter refused goes no further: the session
        # ends after that event.
        last_event = {"envfrom": "mail", "envrcpt": "data", "data": "data"}
        for callback, verdict, expected, unseen in cases:
            with self.subTest(callback=callback, verdict=verdict):
                script = SESSION
                if callback in last_event and verdict in ("reject", "tempfail"):
                    end = [n for n, line in enumerate(SESSION)
                           if line.startswith(last_event[callback])][0]
                    script = SESSION[:end + 1] + ["disc"]
                with MilterFilter(self.dir, {"verdicts": {callback: verdict}}) as f:
                    lines, err = self.drive([f.endpoint], script)
                    seen = f.names(wait_for_cb="close")
                got = self.replies(lines)
                for event, reply in expected.items():
                    self.assertEqual(got[event], reply, lines)
                for name in unseen:
                    self.assertNotIn(name, seen)
                if callback in ("connect", "hello") and verdict != "discard":
                    self.assertIn(": skip milter unix:", err)
                if verdict == "discard" and callback == "connect":
                    self.assertIn("DISCARD action is not allowed for connect or helo", err)

    def test_reply_codes(self):
        # (setreply arguments, soft_bounce, expected reply)
        cases = [
            (["550", "5.7.1", "100%% sure"], False, "550 5.7.1 100% sure"),
            (["550", "5.7.1", "line one", "line two"], False,
             "550-5.7.1 line one\\r\\n550 5.7.1 line two"),
            (["550", "5.7.1", "line one", "line two"], True,
             "450-4.7.1 line one\\r\\n450 4.7.1 line two"),
            (["421", "4.3.2", "going away"], True, "421 4.3.2 going away"),
        ]
        for setreply, soft, expected in cases:
            with self.subTest(setreply=setreply, soft_bounce=soft):
                verdict = "tempfail" if setreply[0].startswith("4") else "reject"
                scenario = {"verdicts": {"envrcpt": verdict}, "setreply": {"envrcpt": setreply}}
                with MilterFilter(self.dir, scenario) as f:
                    lines, _ = self.drive([f.endpoint], options=["-s"] if soft else [])
                self.assertEqual(self.replies(lines)["rcpt"], "reply " + expected)

    def test_progress_then_quarantine_holds_and_ends_contact(self):
        with MilterFilter(self.dir, {"quarantine": "looks odd", "progress": True}) as f:
            lines, err = self.drive([f.endpoint], SESSION[:-1] + ["other", "rcpt <x@example.com>"])
        got = self.replies(lines)
        self.assertEqual(got["message"], "reply H")
        self.assertEqual(got["other"], "reply H")
        self.assertEqual(got["rcpt"], "reply H")
        self.assertIn("attempt to send event SMFIC_RCPT to milter unix:", err)

    def test_skip_ends_body_chunks_not_end_of_body(self):
        content_file(os.path.join(self.dir, "big.rec"), ["Received: by us", "Subject: big"],
                     ["x" * 998] * 200)
        script = [line.replace("content.rec", "big.rec") for line in SESSION]
        with MilterFilter(self.dir, {"verdicts": {"body": "skip"}}) as f:
            lines, err = self.drive([f.endpoint], script)
            seen = f.names(wait_for_cb="close")
        self.assertEqual(self.replies(lines)["message"], "continue")
        self.assertEqual(seen.count("body"), 1)
        self.assertIn("eom", seen)
        self.assertIn("skipping event SMFIC_BODY after SMFIR_SKIP", err)


class ListTest(FilterCase):
    def test_first_reject_hides_event_from_second(self):
        with MilterFilter(self.dir, {"verdicts": {"envrcpt": "reject"}}, name="a") as a, \
                MilterFilter(self.dir, {}, name="b") as b:
            lines, _ = self.drive([a.endpoint, b.endpoint], SESSION[:8] + ["disc"])
            seen_b = b.names(wait_for_cb="close")
        self.assertEqual(self.replies(lines)["rcpt"], "reply " + REJECT)
        self.assertNotIn("envrcpt", seen_b)
        self.assertIn("envfrom", seen_b)

    def test_rejected_recipient_only_to_filters_that_ask(self):
        script = SESSION[:7] + ["rcpt_rejected <gone@example.com>", "disc"]
        with MilterFilter(self.dir, {"protocols": ["rcpt_rej"]}, name="a") as a, \
                MilterFilter(self.dir, {}, name="b") as b:
            self.drive([a.endpoint, b.endpoint], script)
            seen_a = a.callbacks(wait_for_cb="close")
            seen_b = b.names(wait_for_cb="close")
        self.assertIn(["<gone@example.com>"],
                      [c["args"] for c in seen_a if c["cb"] == "envrcpt"])
        self.assertNotIn("envrcpt", seen_b)

    def test_macros_defaults_empty_values_and_own_lists(self):
        probe = ["j", "{daemon_name}", "v", "i"]
        # (scenario, macros expected at connect, some expected at envfrom);
        # "v" has an empty value and is never sent.
        cases = [
            ({}, {"j": "host.example", "{daemon_name}": "vantreld"}, {"i": "4F2A1"}),
            ({"symlist": {"connect": "j"}}, {"j": "host.example"}, {"i": "4F2A1"}),
            ({"symlist": {"connect": ""}}, {"j": "host.example", "{daemon_name}": "vantreld"},
             {"i": "4F2A1"}),
        ]
        for scenario, at_connect, at_mail in cases:
            with self.subTest(scenario=scenario):
                scenario = dict(scenario, macros=probe)
                with MilterFilter(self.dir, scenario) as f:
                    self.drive([f.endpoint])
                    seen = {c["cb"]: c["macros"] for c in f.callbacks(wait_for_cb="close")}
                self.assertEqual(seen["connect"], at_connect)
                # the filter library keeps earlier stages' values
                self.assertEqual({k: seen["envfrom"].get(k) for k in at_mail}, at_mail)


class NegotiationTest(FilterCase):
    def test_protocol_versions(self):
        script = SESSION[:6] + ["unknown XYZZY"] + SESSION[6:]
        # (milter_protocol, unknown command sent, DATA sent)
        cases = [("2", False, False), ("3", True, False), ("4", True, True), ("6", True, True),
                 ("6 no_header_reply", True, True)]
        for protocol, unknown, data in cases:
            with self.subTest(protocol=protocol):
                scenario = {"noreply": ["header"]} if "no_header_reply" in protocol else {}
                with MilterFilter(self.dir, scenario) as f:
                    lines, _ = self.drive([f.endpoint], script, ["-p", protocol])
                    seen = f.names(wait_for_cb="close")
                self.assertEqual("unknown" in seen, unknown)
                self.assertEqual("data" in seen, data)
                self.assertIn("eom", seen)
                self.assertEqual(self.replies(lines)["message"], "continue")

    def test_transports(self):
        with MilterFilter(self.dir, {}) as f:
            for endpoint in ["unix:" + f.socket_path, "local:" + f.socket_path]:
                with self.subTest(endpoint=endpoint):
                    lines, _ = self.drive([endpoint])
                    self.assertEqual(self.replies(lines)["message"], "continue")

    def test_inet_transport(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        with MilterFilter(self.dir, {}, inet_port=port) as f:
            lines, _ = self.drive([f.endpoint])
            seen = f.names(wait_for_cb="close")
        self.assertEqual(self.replies(lines)["message"], "continue")
        self.assertIn("eom", seen)


class EditTest(FilterCase):
    def edits(self, scenario, extra_script=()):
        script = list(extra_script) + SESSION
        with MilterFilter(self.dir, scenario) as f:
            lines, err = self.drive([f.endpoint], script)
        return [line for line in lines if line.startswith("edit ")], \
            self.replies(lines)["message"], err

    def test_requests_map_to_edit_functions(self):
        # (scenario, expected edit lines)
        cases = [
            ({"edits": [["addheader", "X-New", "value"]]}, ["edit add_header <X-New> < > <value>"]),
            ({"edits": [["addheader", "X-New", "value"]], "protocols": ["leadspc"]},
             ["edit add_header <X-New> <> <value>"]),
            ({"edits": [["addheader", "X-Ins", "v", 0]]}, ["edit ins_header 1 <X-Ins> < > <v>"]),
            ({"edits": [["addheader", "X-Ins", "v", 2]]}, ["edit ins_header 3 <X-Ins> < > <v>"]),
            ({"edits": [["chgheader", "Subject", 0, "new"]]},
             ["edit upd_header 1 <Subject> < > <new>"]),
            ({"edits": [["chgheader", "Subject", 2, ""]]}, ["edit del_header 2 <Subject>"]),
            ({"edits": [["chgfrom", "<new@example.com>"]]},
             ["edit chg_from <<new@example.com>> <>"]),
            ({"edits": [["addrcpt", "<a@example.com>"], ["delrcpt", "<r@example.com>"]]},
             ["edit add_rcpt <<a@example.com>>", "edit del_rcpt <<r@example.com>>"]),
            ({"edits": [["addrcpt", "<a@example.com>", "NOTIFY=NEVER"]]},
             ["edit add_rcpt_par <<a@example.com>> <NOTIFY=NEVER>"]),
            ({"edits": [["replacebody", "first li"], ["replacebody", "ne\r\nsecond\nlast"]]},
             ["edit repl_body start", "edit repl_body line <first line>",
              "edit repl_body line <second>", "edit repl_body line <last>",
              "edit repl_body end"]),
            ({"edits": [["addheader", "X-A", "1"], ["replacebody", "body\n"]]},
             ["edit add_header <X-A> < > <1>", "edit repl_body start",
              "edit repl_body line <body>", "edit repl_body end"]),
        ]
        for scenario, expected in cases:
            with self.subTest(scenario=scenario):
                edits, reply, _ = self.edits(scenario)
                self.assertEqual(edits, expected)
                self.assertEqual(reply, "continue")

    def test_body_replacement_mixed_with_other_requests(self):
        scenario = {"edits": [["replacebody", "a\n"], ["addheader", "X-A", "1"],
                              ["replacebody", "b\n"]]}
        edits, reply, err = self.edits(scenario)
        self.assertIn("body replacement requests can't currently be mixed", err)
        self.assertEqual(reply, "reply 451 4.3.5 Server configuration problem - try again later")
        self.assertNotIn("edit repl_body line <b>", edits)

    def test_failing_edit_stops_edits_and_its_reply_wins(self):
        edits = [["addheader", "X-A", "1"], ["addrcpt", "<a@example.com>"]]
        fail = ["fail add_header 550 5.7.1 header refused"]
        # (filter's final verdict, expected message reply)
        cases = [("continue", "reply 550 5.7.1 header refused"),
                 ("discard", "reply D"),
                 ("tempfail", "reply " + TEMPFAIL),
                 ("reject", "reply 550 5.7.1 header refused")]
        for verdict, expected in cases:
            with self.subTest(verdict=verdict):
                got, reply, _ = self.edits({"edits": edits, "verdicts": {"eom": verdict}}, fail)
                self.assertEqual(got, ["edit add_header <X-A> < > <1>"])
                self.assertEqual(reply, expected)


class HandoverTest(FilterCase):
    def test_receiver_sends_content_on_the_same_session(self):
        script = SESSION[:8] + ["handover content.rec", "disc"]
        with MilterFilter(self.dir, {"edits": [["addheader", "X-A", "1"]]}) as f:
            lines, _ = self.drive([f.endpoint], script)
            seen = f.callbacks(wait_for_cb="close")
        self.assertIn("child count 1", lines)
        self.assertIn("child filters 1", lines)
        self.assertIn("child edit add_header <X-A> < > <1>", lines)
        self.assertIn("child message: continue", lines)
        self.assertIn("handover: sent, receiver exit 0", lines)
        names = [c["cb"] for c in seen]
        self.assertEqual(names[:4], ["connect", "hello", "envfrom", "envrcpt"])
        self.assertIn("eom", names)
        self.assertEqual(len({c["conn"] for c in seen}), 1)

    def test_none_active_sends_count_zero(self):
        script = SESSION[:5] + ["handover content.rec"]
        with MilterFilter(self.dir, {"verdicts": {"connect": "reject"}}) as f:
            lines, _ = self.drive([f.endpoint], script)
        self.assertIn("child count 0", lines)
        self.assertIn("child filters 0", lines)
        self.assertIn("handover: sent, receiver exit 0", lines)


if __name__ == "__main__":
    unittest.main()
