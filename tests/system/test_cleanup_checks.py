"""Header and body checks in the cleanup service (mini instance, request
flag enable_header_body_filter): every action over regexp and pcre tables
in header and body context, the table of each header class, the body
size limit, reject and strip characters, the 8-bit marks and strict MIME
at the end of the content."""

import os
import re
import unittest

from mini_instance import MYHOSTNAME, MiniInstance

HOST = "@" + MYHOSTNAME
ARRIVAL = 1700000000

FLAG_FILTER = 0x02
STAT_CONT = 0x08
STAT_DEFER = 0x100

# Each word triggers one action: "Subject: WORD" in the header checks,
# a body line "WORD" in the body checks.
ACTIONS = {
    "rejectbare": "REJECT",
    "rejecttemp": "REJECT 4.7.0 try later",
    "rejecttwo": "REJECT 2.0.0 all fine",
    "warn": "WARN watch this",
    "info": "INFO note",
    "filter": "FILTER relay:[127.0.0.1]:10025",
    "badfilter": "FILTER nocolon",
    "discard": "DISCARD",
    "hold": "HOLD",
    "prepend": "PREPEND X-Added: yes",
    "replace": "REPLACE Bcc: hidden",
    "redirect": "REDIRECT carol@example.test",
    "badredirect": "REDIRECT carol",
    "ignore": "IGNORE",
    "unknown": "FROBNICATE now",
    # Matched only when checks still run after the trigger.
    "later": "WARN later check",
}


def rules(kind, header):
    """A regexp or pcre table with one rule per action word."""
    lines = []
    for word, action in ACTIONS.items():
        pattern = "^Subject: %s$" % word if header else "^%s$" % word
        lines.append("/%s/ %s" % (pattern, action))
    if header:
        lines.append("/^X-Then: later$/ WARN later check")
    return "\n".join(lines) + "\n"


def table(inst, name, text):
    """A table file in the instance's configuration directory."""
    inst._write_config(name, text)
    return os.path.join(inst.config_dir, name)


def message(headers=("Subject: plain",), body=("text",), envelope=(), sender="alice",
            rcpts=("bob",)):
    lines = ["T %d 0" % ARRIVAL] + list(envelope) + ["S " + sender]
    # A pending DSN record ("n 2") goes in as it stands.
    lines += [r if r[:2] in ("n ", "o ", "O ") else "R " + r for r in rcpts]
    lines += ["M"] + ["N " + h for h in headers] + ["N"] + ["N " + b for b in body]
    return lines + ["X", "E"]


def records_of(inst, queue, answer):
    return [(t, d) for _, t, _, d in inst.dump(queue, answer.queue_id)]


def content(records):
    types = [t for t, _ in records]
    return [d for t, d in records[types.index("M") + 1:types.index("X")]]


class CheckActionsTest(unittest.TestCase):
    def instance(self, kind):
        inst = MiniInstance(self)
        header = table(inst, "header_checks", rules(kind, True))
        body = table(inst, "body_checks", rules(kind, False))
        inst.write_main_cf(header_checks="%s:%s" % (kind, header),
                           body_checks="%s:%s" % (kind, body))
        inst.start()
        return inst

    def run_case(self, inst, where, word):
        """Submits the message for word in header or body context; returns
        the answer and the log text that describes the trigger."""
        if where == "header":
            headers, body, text = ("Subject: " + word, "X-Then: later"), ("text",), "Subject: " + word
        else:
            headers, body, text = ("Subject: plain",), (word, "later"), word
        envelope = ["A log_protocol_name=ESMTP", "A log_helo_name=client.example.test"]
        answer = inst.submit(message(headers, body, envelope), flags=FLAG_FILTER)
        return answer, "%s %s from local; from=<alice%s> to=<bob%s> proto=ESMTP" \
            " helo=<client.example.test>" % (where, text, HOST, HOST)

    def check_actions(self, kind):
        inst = self.instance(kind)
        for where in ("header", "body"):
            for word in ACTIONS:
                if word == "later":
                    continue
                with self.subTest(kind=kind, where=where, word=word):
                    answer, origin = self.run_case(inst, where, word)
                    self.check_one(inst, where, word, answer, origin)

    def later_line(self, qid):
        return re.compile(r"%s: warning: .*: later check$" % qid)

    def check_one(self, inst, where, word, answer, origin):
        qid = answer.queue_id
        status, reason = answer.status, answer.reason
        if word.startswith("reject"):
            expect = {"rejectbare": (STAT_CONT, "5.7.1 message content rejected"),
                      "rejecttemp": (STAT_DEFER, "4.7.0 try later"),
                      "rejecttwo": (STAT_DEFER, "4.0.0 all fine")}[word]
            self.assertEqual((status, reason), expect, answer)
            if word == "rejecttwo":
                inst.wait_for_log("bad DSN action in %s_checks -- need 4.x.x or 5.x.x" % where)
            inst.wait_for_log("%s: reject: %s" % (qid, origin))
            self.assertFalse(os.path.exists(inst.queue_file("incoming", qid)))
            return
        if word == "discard":
            self.assertEqual(status, 0, answer)
            inst.wait_for_log("%s: discard: %s" % (qid, origin))
            self.assertFalse(os.path.exists(inst.queue_file("incoming", qid)))
            self.assert_no_later(inst, qid)
            return
        self.assertEqual(status, 0, answer)
        queue = "hold" if word == "hold" else "incoming"
        records = records_of(inst, queue, answer)
        text = content(records)
        trigger = "Subject: " + word if where == "header" else word
        after_x = [(t, d) for t, d in records[[t for t, _ in records].index("X"):]]
        if word in ("warn", "info"):
            label, note = ("warning", "watch this") if word == "warn" else ("info", "note")
            inst.wait_for_log("%s: %s: %s: %s" % (qid, label, origin, note))
            self.assertIn(trigger, text)
        elif word == "filter":
            inst.wait_for_log("%s: filter: %s: relay:[127.0.0.1]:10025" % (qid, origin))
            self.assertIn(("L", "relay:[127.0.0.1]:10025"), after_x)
        elif word == "badfilter":
            inst.wait_for_log("bad FILTER command nocolon in %s_checks -- need "
                              "transport:destination" % where)
            self.assertNotIn("L", [t for t, _ in records])
        elif word == "hold":
            inst.wait_for_log("%s: hold: %s" % (qid, origin))
        elif word == "prepend":
            self.assertEqual(text[text.index(trigger) - 1], "X-Added: yes")
        elif word == "replace":
            # A header replaced by a Bcc header is dropped as one.
            self.assertNotIn(trigger, text)
            if where == "header":
                self.assertNotIn("Bcc: hidden", text)
            else:
                self.assertIn("Bcc: hidden", text)
        elif word == "redirect":
            inst.wait_for_log("%s: redirect: %s: carol@example.test" % (qid, origin))
            self.assertIn((">", "carol@example.test"), after_x)
            self.assert_no_later(inst, qid)
        elif word == "badredirect":
            inst.wait_for_log('bad REDIRECT target "carol" in %s_checks map -- need user@domain'
                              % where)
            self.assertNotIn(">", [t for t, _ in records])
        elif word == "ignore":
            self.assertNotIn(trigger, text)
        elif word == "unknown":
            inst.wait_for_log("unknown command in %s_checks map: FROBNICATE now" % where)
            self.assertIn(trigger, text)
        if word != "redirect":
            inst.wait_for_log(self.later_line(qid))

    def assert_no_later(self, inst, qid):
        """No check ran after the action. A later message's log line
        fences off everything that this one logged."""
        fence = inst.submit(message(("Subject: warn",)), flags=FLAG_FILTER)
        inst.wait_for_log("%s: warning: header Subject: warn" % fence.queue_id)
        self.assertFalse([t for t in inst.log_texts() if self.later_line(qid).search(t)])

    def test_actions_regexp(self):
        self.check_actions("regexp")

    def test_actions_pcre(self):
        self.check_actions("pcre")


class HeaderClassesTest(unittest.TestCase):
    def setUp(self):
        self.inst = MiniInstance(self)
        inst = self.inst
        settings = {"body_checks_size_limit": "10", "message_reject_characters": "%",
                    "message_strip_characters": "~", "strict_8bitmime": "yes"}
        for name, label in (("header_checks", "primary"), ("mime_header_checks", "mime"),
                            ("nested_header_checks", "nested")):
            text = "/^X-Probe:/ WARN %s\n" % label
            if name == "mime_header_checks":
                text += "/^Content-Type:/ WARN mime content type\n"
            settings[name] = "regexp:" + table(inst, name, text)
        settings["body_checks"] = "regexp:" + table(inst, "body_checks",
                                                    "/^(0123456789|second)$/ WARN body\n")
        inst.write_main_cf(**settings)
        inst.start()

    def test_each_class_has_its_table(self):
        inst = self.inst
        headers = ("X-Probe: top", "MIME-Version: 1.0",
                   'Content-Type: multipart/mixed; boundary="b"')
        body = ("--b", "X-Probe: part", "Content-Type: message/rfc822", "",
                "X-Probe: attached", "Subject: inner", "", "inner body", "--b--")
        answer = inst.submit(message(headers, body), flags=FLAG_FILTER)
        self.assertEqual(answer.status, 0, answer)
        qid = answer.queue_id
        for text, label in (("X-Probe: top", "primary"), ("X-Probe: part", "mime"),
                            ("X-Probe: attached", "nested"),
                            ('Content-Type: multipart/mixed; boundary="b"',
                             "mime content type")):
            inst.wait_for_log("%s: warning: header %s from local;" % (qid, text))
            line = inst.wait_for_log("header %s from" % text)[0]
            self.assertTrue(line.endswith(": " + label), line)

    def test_body_size_limit(self):
        answer = self.inst.submit(message(body=("0123456789", "second")), flags=FLAG_FILTER)
        self.assertEqual(answer.status, 0, answer)
        qid = answer.queue_id
        self.inst.wait_for_log("%s: warning: body 0123456789" % qid)
        self.inst.wait_for_log("%s: message-id=" % qid)
        self.assertFalse([t for t in self.inst.log_texts() if "body second" in t])

    def test_characters_and_encoding(self):
        inst = self.inst
        cases = [
            # headers, body, status, reason, lines expected, encoding records
            (("Subject: plain",), ("50% off",), STAT_CONT, "5.7.1 disallowed character", [], []),
            (("Subject: a~b",), ("c~~d",), 0, "", ["Subject: ab", "cd"], []),
            (("Subject: 8bit", "Content-Transfer-Encoding: 8bit"), ("text",), 0, "", [],
             ["encoding=8bit"]),
            (("Subject: 7bit", "Content-Transfer-Encoding: 7bit"), ("text",), 0, "", [], []),
        ]
        for headers, body, status, reason, expected, encodings in cases:
            with self.subTest(headers=headers, body=body):
                answer = inst.submit(message(headers, body), flags=FLAG_FILTER)
                self.assertEqual((answer.status, answer.reason), (status, reason), answer)
                if status:
                    continue
                records = records_of(inst, "incoming", answer)
                text = content(records)
                for line in expected:
                    self.assertIn(line, text)
                self.assertEqual([d for t, d in records if t == "A" and
                                  d.startswith("encoding=")], encodings)
        # An 8-bit header under strict_8bitmime: the MIME reason at the end.
        answer = inst.submit(message(("Subject: caf\u00e9",)), flags=FLAG_FILTER)
        self.assertTrue(answer.reason.startswith("5.6.0 "), answer)
        inst.wait_for_log("%s: reject: mime-error " % answer.queue_id)
        # Without the filter flag nothing of this applies.
        answer = inst.submit(message(("Subject: caf\u00e9 50%",)))
        self.assertEqual(answer.status, 0, answer)


if __name__ == "__main__":
    unittest.main()
