"""The notification service sending notices: a mini instance with cleanup,
rewrited and bounce (as bounce, defer and trace), logs written through the
real clients (tests/tools notify_driver), notice requests sent on
private/bounce, defer and trace, and the notices read back from the
incoming queue with record_dump. Also cleanup returning a rejected
message by itself (enable_bad_mail_bounce)."""

import os
import re
import socket
import subprocess
import time
import unittest

from attr_peer import encode_attrs, read_attrs
from mail_instance import BIN_DIR, TOOLS_DIR, clean_environment
from mini_instance import MYHOSTNAME, MiniInstance

DRIVER = os.path.join(TOOLS_DIR, "notify_driver")
BOUNCE = os.path.join(BIN_DIR, "bounce")
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
BOUNCE_LINES = "".join("%s unix - - n - 0 bounce\n" % name for name in ("bounce", "defer", "trace"))
DOUBLE_BOUNCE = "double-bounce@" + MYHOSTNAME
SENDER = "alice@example.test"
POSTMASTER = "postmaster@" + MYHOSTNAME


def mask(text):
    """The notice text with the fields that change from run to run masked."""
    text = re.sub(r"[0-9A-Z]{6,}\.\d+/" + re.escape(MYHOSTNAME), "QID.TIME/" + MYHOSTNAME, text)
    text = re.sub(r"(id |Queue-ID: )[0-9A-Za-z]+", r"\1QID", text)
    text = re.sub(r"\w{3}, \d+ \w{3} \d{4} \d\d:\d\d:\d\d [-+]\d{4} \(\w+\)", "DATE", text)
    text = re.sub(r"Message-Id: <\d{14}\.[0-9A-Z]+@", "Message-Id: <TIME.QID@", text)
    return text


class NoticeTest(unittest.TestCase):
    def setUp(self):
        self.inst = None

    def start(self, with_bounce=True, **settings):
        self.inst = MiniInstance(self, services=("cleanup", "rewrited"), main_cf=settings,
                                 master_cf=BOUNCE_LINES if with_bounce else "")
        self.inst.start()
        return self.inst

    # ---- Helpers ----

    def post(self, rcpts=("bob@example.test",), sender=SENDER, body=("body text",),
             headers=("Subject: hello", "From: " + SENDER), flags=0, status=0):
        lines = ["T %d 0" % int(time.time()), "S " + sender] + ["R " + r for r in rcpts]
        lines += ["M"] + ["N " + h for h in headers] + ["N"] + ["N " + b for b in body]
        lines += ["X", "E"]
        answer = self.inst.submit(lines, flags=flags)
        self.assertEqual(answer.status, status, answer)
        return answer.queue_id

    def rcpt_offsets(self, queue_id):
        return {r[3]: r[0] for r in self.inst.dump("incoming", queue_id) if r[1] == "R"}

    def append(self, service, queue_id, address, offset=0, notify=0, status="5.1.1",
               action="failed", reason="unknown user", orig="", dtype="", dtext=""):
        env = clean_environment()
        env["MAIL_CONFIG"] = self.inst.config_dir
        r = subprocess.run([DRIVER, "append", service, queue_id, address, orig, str(offset), "",
                            str(notify), status, action, reason, dtype, dtext, "", ""],
                           capture_output=True, text=True, env=env, timeout=60)
        # A deferred recipient stays in the queue: the defer client says -1.
        self.assertEqual(r.stdout.strip(), "result -1" if service == "defer" else "result 0",
                         r.stderr)

    def request(self, service, nrequest, queue_id, sender=SENDER, flags=0, ret=0, extra=()):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(60)
        sock.connect(self.inst.path("private", service))
        with sock:
            sock.sendall(encode_attrs(("nrequest", nrequest), ("flags", flags),
                               ("queue_name", "incoming"), ("queue_id", queue_id),
                               ("encoding", ""), ("sender", sender), ("envelope_id", ""),
                               ("ret_flags", ret), *extra))
            return int(read_attrs(sock)["status"])

    def log_exists(self, service, queue_id):
        # The defer logs live in hashed subdirectories.
        return any(queue_id in files for _top, _dirs, files in os.walk(self.inst.path(service)))

    def notices(self, *exclude):
        """The messages in incoming other than the given ones, each as
        (envelope sender, recipients, content text)."""
        found = []
        for queue_id in self.inst.queue_ids("incoming"):
            if queue_id in exclude:
                continue
            # An abandoned notice is an incomplete file that cleanup is
            # about to remove; a complete one has all owner permissions.
            try:
                mode = os.stat(self.inst.path("incoming", queue_id)).st_mode
            except FileNotFoundError:
                continue
            if mode & 0o700 != 0o700:
                continue
            records = self.inst.dump("incoming", queue_id)
            sender = [r[3] for r in records if r[1] == "S"][0]
            rcpts = [r[3] for r in records if r[1] == "R"]
            types = [r[1] for r in records]
            start, end = types.index("M") + 1, types.index("X")
            text, pending = [], ""
            for r in records[start:end]:
                pending += r[3].replace("\\x09", "\t").replace("\\\\", "\\")
                if r[1] == "N":
                    text.append(pending)
                    pending = ""
            found.append((sender, rcpts, "\n".join(text) + "\n"))
        return found

    def one_notice(self, *exclude):
        notices = self.notices(*exclude)
        self.assertEqual(len(notices), 1, notices)
        return notices[0]

    # ---- Non-delivery notices ----

    def test_failure_notice_matches_golden_file(self):
        self.start()
        qid = self.post()
        self.append("bounce", qid, "bob@example.test", offset=self.rcpt_offsets(qid)["bob@example.test"])
        self.assertEqual(self.request("bounce", 1, qid), 0)
        sender, rcpts, text = self.one_notice(qid)
        self.assertEqual((sender, rcpts), ("", [SENDER]))
        if os.environ.get("WRITE_GOLDEN"):
            with open(os.path.join(GOLDEN, "bounce_failure_notice.txt"), "w") as f:
                f.write(mask(text))
        with open(os.path.join(GOLDEN, "bounce_failure_notice.txt")) as f:
            self.assertEqual(mask(text), f.read())
        self.assertFalse(self.log_exists("bounce", qid))

    def test_returned_part_variants(self):
        cases = [
            # (settings, remove the original, the lines expected)
            ({"bounce_size_limit": "10"}, False,
             ["Content-Description: Undelivered Message Headers",
              "Content-Type: text/rfc822-headers", "Subject: hello"]),
            ({}, True, ["\t--- Undelivered message unavailable ---"]),
        ]
        for settings, remove, expected in cases:
            with self.subTest(settings=settings, remove=remove):
                self.start(**settings)
                qid = self.post()
                self.append("bounce", qid, "bob@example.test")
                if remove:
                    os.unlink(self.inst.path("incoming", qid))
                self.assertEqual(self.request("bounce", 1, qid), 0)
                _, _, text = self.one_notice(qid)
                for line in expected:
                    self.assertIn("\n" + line + "\n", text)
                self.assertNotIn("body text", text)
                self.inst.stop()

    def test_long_reason_wraps_at_79_with_4_blanks(self):
        self.start()
        qid = self.post()
        reason = " ".join("word%02d" % i for i in range(40))
        self.append("bounce", qid, "bob@example.test", reason=reason)
        self.assertEqual(self.request("bounce", 1, qid), 0)
        _, _, text = self.one_notice(qid)
        lines = text.split("\n")
        start = lines.index("<bob@example.test>: word00 word01 word02 word03 word04 word05 "
                            "word06 word07")
        self.assertTrue(all(len(line) <= 79 for line in lines[start:start + 5]))
        self.assertTrue(lines[start + 1].startswith("    word08 "))
        diag = [i for i, line in enumerate(lines) if line.startswith("Diagnostic-Code: X-Vantrel;")]
        self.assertEqual(len(diag), 1)
        self.assertTrue(lines[diag[0] + 1].startswith("    word"))

    def test_who_gets_a_notice(self):
        cases = [
            # (name, settings, sender, recipients with notify masks, expected
            #  [(envelope sender, recipient, subject)])
            ("double-bounce sender", {}, DOUBLE_BOUNCE, [0], []),
            ("null sender, default classes", {}, "", [0], []),
            ("never and success only", {}, SENDER, [1, 2], []),
            ("postmaster copy", {"notify_classes": "bounce"}, SENDER, [0],
             [("", SENDER, "Undelivered Mail Returned to Sender"),
              (DOUBLE_BOUNCE, POSTMASTER, "Postmaster Copy: Undelivered Mail")]),
            ("null sender with 2bounce", {"notify_classes": "2bounce"}, "", [0],
             [(DOUBLE_BOUNCE, POSTMASTER, "Postmaster Copy: Undelivered Mail")]),
        ]
        for name, settings, sender, masks, expected in cases:
            with self.subTest(name):
                self.start(**settings)
                qid = self.post()
                for i, notify in enumerate(masks):
                    self.append("bounce", qid, "r%d@example.test" % i, notify=notify)
                self.assertEqual(self.request("bounce", 1, qid, sender=sender), 0)
                got = []
                for env_sender, rcpts, text in self.notices(qid):
                    subject = re.search(r"^Subject: (.*)$", text, re.M).group(1)
                    got.append((env_sender, rcpts[0], subject))
                self.assertEqual(sorted(got), sorted(expected))
                self.assertFalse(self.log_exists("bounce", qid))
                self.inst.stop()

    def test_postmaster_copy_returns_headers_only(self):
        self.start(notify_classes="bounce")
        qid = self.post()
        self.append("bounce", qid, "bob@example.test")
        self.assertEqual(self.request("bounce", 1, qid), 0)
        copies = [n for n in self.notices(qid) if n[1] == [POSTMASTER]]
        self.assertEqual(len(copies), 1)
        text = copies[0][2]
        self.assertIn("\nAuto-Submitted: auto-generated\n", text)
        self.assertIn("\nContent-Type: text/rfc822-headers\n", text)
        self.assertNotIn("body text", text)

    def test_verp_flush_sends_one_notice_per_recipient(self):
        self.start()
        qid = self.post(rcpts=("r0@remote.test", "r1@remote.test", "r2@remote.test"),
                        sender="owner-list@example.test")
        for i in range(3):
            self.append("bounce", qid, "r%d@remote.test" % i)
        status = self.request("bounce", 3, qid, sender="owner-list@example.test",
                              extra=(("verp_delimiters", "+="),))
        self.assertEqual(status, 0)
        notices = self.notices(qid)
        self.assertEqual(sorted(n[1][0] for n in notices),
                         ["owner-list+r%d=remote.test@example.test" % i for i in range(3)])
        for _, _, text in notices:
            self.assertEqual(len(re.findall(r"^Final-Recipient:", text, re.M)), 1)
        self.assertFalse(self.log_exists("bounce", qid))

    def test_one_recipient_request(self):
        self.start()
        qid = self.post(sender="owner-list@example.test")
        extra = (("original_recipient", ""), ("recipient", "member@example.test"), ("offset", 0),
                 ("dsn_orig_rcpt", ""), ("notify_flags", 0), ("status", "5.1.1"),
                 ("diag_type", ""), ("diag_text", ""), ("mta_type", ""), ("mta_mname", ""),
                 ("action", "failed"), ("reason", "unknown user"))
        self.assertEqual(self.request("bounce", 4, qid, sender="owner-list@example.test",
                                      extra=extra), 0)
        sender, rcpts, text = self.one_notice(qid)
        self.assertEqual(rcpts, ["owner-list@example.test"])
        self.assertIn("\n<member@example.test>: unknown user\n", text)

    # ---- Delay warnings and delivery reports ----

    def test_delay_warning_returns_headers_and_keeps_the_log(self):
        self.start(delay_warning_time="4h")
        qid = self.post()
        self.append("defer", qid, "bob@example.test", status="4.4.1", action="delayed",
                    reason="connection timed out")
        self.assertEqual(self.request("defer", 2, qid), 0)
        _, _, text = self.one_notice(qid)
        for line in ("Subject: Delayed Mail (still being retried)", "Action: delayed",
                     "Content-Type: text/rfc822-headers",
                     "Your message could not be delivered for more than 4 hour(s)."):
            self.assertIn("\n" + line + "\n", text)
        self.assertRegex(text, r"\nWill-Retry-Until: .*\n")
        self.assertNotIn("body text", text)
        self.assertTrue(self.log_exists("defer", qid))

    def test_trace_report_templates(self):
        for flags, subject in ((0, "Successful Mail Delivery Report"),
                               (0x400, "Mail Delivery Status Report")):
            with self.subTest(flags=flags):
                self.start()
                qid = self.post()
                self.append("trace", qid, "bob@example.test", status="2.0.0",
                            action="delivered", reason="delivered to mailbox")
                self.assertEqual(self.request("trace", 5, qid, flags=flags), 0)
                _, _, text = self.one_notice(qid)
                self.assertIn("\nSubject: %s\n" % subject, text)
                self.assertIn("\nAction: delivered\n", text)
                self.assertIn("\nContent-Description: Message Headers\n", text)
                self.assertFalse(self.log_exists("trace", qid))
                self.inst.stop()

    # ---- Templates ----

    def test_print_modes(self):
        inst = self.start()
        env = clean_environment()
        env["MAIL_CONFIG"] = inst.config_dir
        for mode in ("dump_templates", "expand_templates"):
            with self.subTest(mode):
                r = subprocess.run([BOUNCE, "-SVn" + mode], stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, env=env, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                golden = os.path.join(GOLDEN, "bounce_%s.txt" % mode)
                if os.environ.get("WRITE_GOLDEN"):
                    with open(golden, "w") as f:
                        f.write(r.stdout)
                with open(golden) as f:
                    self.assertEqual(r.stdout, f.read())

    def test_template_file_is_used_in_notices(self):
        path = os.path.join("/tmp", "bounce-templates-%d" % os.getpid())
        with open(path, "w") as f:
            f.write("failure_template = <<EOF\nSubject: Returned: $myhostname\n\n"
                    "Your mail to $myhostname came back.\nEOF\n")
        self.addCleanup(os.unlink, path)
        self.start(bounce_template_file=path)
        qid = self.post()
        self.append("bounce", qid, "bob@example.test")
        self.assertEqual(self.request("bounce", 1, qid), 0)
        _, _, text = self.one_notice(qid)
        self.assertIn("\nSubject: Returned: $myhostname\n", text)
        self.assertIn("\n\nYour mail to %s came back.\n\n<bob@example.test>" % MYHOSTNAME, text)

    # ---- Cleanup returning rejected mail ----

    def test_cleanup_returns_too_big_message_headers_only(self):
        self.start(message_size_limit="2000", header_size_limit="1000")
        qid = self.post(body=["x" * 70] * 100, flags=0x01, status=0)
        self.assertFalse(os.path.exists(self.inst.path("incoming", qid)))
        sender, rcpts, text = self.one_notice(qid)
        self.assertEqual((sender, rcpts), ("", [SENDER]))
        self.assertIn("\n<bob@example.test>: message file too big\n", text)
        self.assertIn("\nStatus: 5.3.4\n", text)
        self.assertIn("\nContent-Type: text/rfc822-headers\n", text)
        self.assertIn("\nSubject: hello\n", text)
        self.assertNotIn("x" * 70, text)
        self.assertFalse(self.log_exists("bounce", qid))

    def test_cleanup_returns_content_rejected_message_headers_only(self):
        # An 8-bit body under strict_8bitmime is a content rejection; the
        # full return that the sender asked for becomes headers only.
        self.start(strict_8bitmime="yes")
        lines = ["T %d 0" % int(time.time()), "S " + SENDER, "< 1", "R bob@example.test", "M",
                 "N Subject: hello", "N", "N Gr\u00fc\u00dfe", "X", "E"]
        answer = self.inst.submit(lines, flags=0x03)
        self.assertEqual(answer.status, 0, answer)
        self.assertFalse(os.path.exists(self.inst.path("incoming", answer.queue_id)))
        _, rcpts, text = self.one_notice(answer.queue_id)
        self.assertEqual(rcpts, [SENDER])
        self.assertRegex(text, r"\nStatus: 5\.6\.\d\n")
        self.assertIn("\nContent-Type: text/rfc822-headers\n", text)
        self.assertNotIn("Gr", text.split("Return-Path:")[1])

    def test_cleanup_returns_to_unknown_when_the_recipients_were_cut_off(self):
        # The only recipient comes after the content, which is too big: the
        # copy holds no recipient, and the notice names "unknown".
        self.start(message_size_limit="2000", header_size_limit="1000")
        lines = ["T %d 0" % int(time.time()), "S " + SENDER, "M", "N Subject: hello", "N"]
        lines += ["N " + "x" * 70] * 100 + ["X", "R bob@example.test", "E"]
        answer = self.inst.submit(lines, flags=0x01)
        self.assertEqual(answer.status, 0, answer)
        _, rcpts, text = self.one_notice(answer.queue_id)
        self.assertEqual(rcpts, [SENDER])
        self.assertIn("\n<unknown>: message file too big\n", text)
        self.assertIn("\nFinal-Recipient: rfc822; unknown\n", text)

    def test_cleanup_without_bounce_service_reports_write_error(self):
        self.start(with_bounce=False, message_size_limit="2000", header_size_limit="1000")
        qid = self.post(body=["x" * 70] * 100, flags=0x01, status=0x02)
        self.assertEqual(self.inst.queue_ids("incoming"), [])
        self.assertFalse(self.log_exists("bounce", qid))


if __name__ == "__main__":
    unittest.main()
