"""The submission command mailsubmit, run as a temporary account through
the namespace wrapper of a mini instance: the record streams it hands to
the real set-gid dropq (read back from maildrop with record_dump, or from
incoming once pickup took them), its exit statuses against scripted
postings, and the programs its other modes run."""

import os
import pwd
import re
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from mail_instance import wait_until  # noqa: E402
from mini_instance import MYHOSTNAME, MiniInstance  # noqa: E402
from system_accounts import temporary_account  # noqa: E402

MESSAGE = b"Subject: t\n\nx\n"

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")

# A posting command that answers with a queue id, reads the records up to
# the end record and answers with the status STATUS, writing nothing.
SCRIPTED_DROPQ = r"""#!/usr/bin/python3
import sys
sys.path.insert(0, SUPPORT)
from queue_file import read_records
out = sys.stdout.buffer
out.write(b"queue_id\0SCRIPTED\0\0")
out.flush()
read_records(sys.stdin.buffer.read)
out.write(b"status\0" + b"STATUS" + b"\0reason\0\0\0")
out.flush()
""".replace("SUPPORT", repr(SUPPORT))

# A program that writes its arguments, one a line, to the file named by
# the name it is recorded under.
RECORDER = """#!/bin/sh
for a in "$0" "$@"; do echo "$a"; done > "$(dirname "$0")/record.$(basename "$0")"
"""


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class MailsubmitCase(unittest.TestCase):
    services = ()

    def setUp(self):
        self.inst = MiniInstance(self, services=self.services, main_cf=self.settings())
        self.user = temporary_account(self, "ms%d" % (os.getpid() % 100000),
                                      os.path.join(self.inst.root, "home"))
        self.mailsubmit = os.path.join(self.inst.daemon_dir, "mailsubmit")

    def settings(self):
        return {}

    def submit(self, args, data=MESSAGE, program=None, user=None, **kwargs):
        return self.inst.run_as(user or self.user.pw_name, [program or self.mailsubmit]
                                + list(args), input=data, **kwargs)

    def dropped(self, r):
        """The records of the one maildrop file (type, data)."""
        self.assertEqual(r.returncode, 0, r.stderr)
        ids = self.inst.queue_ids("maildrop")
        self.assertEqual(len(ids), 1, ids)
        return [(t, d) for _, t, _, d in self.inst.dump("maildrop", ids[0])]

    def command_dir(self, scripts):
        """A command directory of its own with the given {name: text}."""
        path = tempfile.mkdtemp(prefix="cmd.", dir=self.inst.root)
        os.chmod(path, 0o777)
        for name, text in scripts.items():
            with open(os.path.join(path, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(path, name), 0o755)
        self.inst.write_main_cf(command_directory=path)
        return path


class Maildrop(MailsubmitCase):

    def test_message_becomes_a_maildrop_file_of_the_user(self):
        r = self.submit(["r@example"])
        recs = self.dropped(r)
        queue_id = self.inst.queue_ids("maildrop")[0]
        st = os.stat(self.inst.path("maildrop", queue_id))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.user.pw_uid, 0o744))
        self.assertEqual(recs[0][0], "T")
        self.assertEqual(recs[1:], [
            ("A", "rewrite_context=local"), ("S", self.user.pw_name), ("R", "r@example"),
            ("M", ""), ("N", "Subject: t"), ("N", ""), ("N", "x"), ("X", ""), ("E", "")])
        self.assertEqual(self.inst.pickup_fifo.wait_for(1), b"W")

    def test_envelope_options(self):
        cases = [
            (["-V", "env-1", "-F", "Full Name", "-G", "-B", "8BITMIME", "r@x"],
             [("A", "envelope_id=env-1"), ("A", "rewrite_context=remote"), ("F", "Full Name"),
              ("S", None), ("A", "encoding=8bit"), ("R", "r@x")]),
            (["-N", "success,delay", "-f", "a@x, b@x", "r@x", "", "s@x, t@x"],
             [("A", "rewrite_context=local"), ("S", "a@x"), ("A", "notify_flags=10"),
              ("R", "r@x"), ("R", ""), ("A", "notify_flags=10"), ("R", "s@x"),
              ("A", "notify_flags=10"), ("R", "t@x")]),
            (["-XV", "r@x"], [("A", "rewrite_context=local"), ("S", None), ("V", "+="),
                              ("R", "r@x")]),
            # A separate -V with two characters is -XV; the word ends the options.
            (["-V", "ab", "-i"], [("A", "rewrite_context=local"), ("S", None), ("V", "+="),
                                  ("R", "ab"), ("R", "-i")]),
            (["-V-=", "r@x"], [("A", "rewrite_context=local"), ("S", None), ("V", "-="),
                               ("R", "r@x")]),
        ]
        for args, envelope in cases:
            with self.subTest(args=args):
                for name in self.inst.queue_ids("maildrop"):
                    os.unlink(self.inst.path("maildrop", name))
                recs = self.dropped(self.submit(args))
                expected = [(t, self.user.pw_name if d is None else d) for t, d in envelope]
                self.assertEqual(recs[1:recs.index(("M", ""))], expected)

    def test_content_streams(self):
        limit = 512
        self.inst.write_main_cf(line_length_limit=str(limit))
        cases = [
            # Recipients from the headers: Resent- ones win.
            (["-t", "cmd@x"], b"To: to@x\nResent-To: rs@x, rt@x\nCc: cc@x\n\nbody\n",
             [("N", "To: to@x"), ("N", "Resent-To: rs@x, rt@x"), ("N", "Cc: cc@x"), ("N", ""),
              ("N", "body"), ("X", ""), ("R", "rs@x"), ("R", "rt@x"), ("E", "")]),
            # The probe of -bv: standard input is not read.
            (["-bv", "a@x", "b@x"], b"ignored\n",
             [("N", "From: %s" % self.user.pw_name), ("N", "Subject: probe"), ("L", "To:"),
              ("N", "\\x09a@x,"), ("N", "\\x09b@x"), ("X", ""), ("E", "")]),
            # A dot after a piece of a long line is text.
            (["r@x"], b"a" * limit + b".\nend\n.\nafter\n",
             [("L", "a" * limit), ("N", "."), ("N", "end"), ("X", ""), ("E", "")]),
            (["-oi", "r@x"], b".\nafter\n", [("N", "."), ("N", "after"), ("X", ""), ("E", "")]),
        ]
        for args, data, content in cases:
            with self.subTest(args=args):
                for name in self.inst.queue_ids("maildrop"):
                    os.unlink(self.inst.path("maildrop", name))
                recs = self.dropped(self.submit(args, data))
                self.assertEqual(recs[recs.index(("M", "")) + 1:], content)
        trace = [d for t, d in recs if t == "A" and d.startswith("trace_flags")]
        self.assertEqual(trace, [])

    def test_one_verbose_asks_for_a_delivery_report(self):
        r = self.submit(["-v", "r@x"])
        recs = self.dropped(r)
        self.assertIn(("A", "trace_flags=1024"), recs)
        self.assertEqual(r.stdout.decode(), "Mail Delivery Status Report will be mailed to "
                                            "<%s>.\n" % self.user.pw_name)
        os.unlink(self.inst.path("maildrop", self.inst.queue_ids("maildrop")[0]))
        recs = self.dropped(self.submit(["-bv", "r@x"]))
        self.assertIn(("A", "trace_flags=512"), recs)


class StrictLineEndings(MailsubmitCase):

    def settings(self):
        return {"mailsubmit_fix_line_endings": "strict"}

    def test_mailbox_lines_carriage_returns_and_the_dot(self):
        data = b"From x\r\n>From y\r\nbody\r\n.\r\nmore\r\n"
        recs = self.dropped(self.submit(["r@x"], data))
        self.assertEqual(recs[recs.index(("M", "")) + 1:], [("N", "body"), ("X", ""), ("E", "")])
        os.unlink(self.inst.path("maildrop", self.inst.queue_ids("maildrop")[0]))
        recs = self.dropped(self.submit(["-i", "r@x"], data))
        self.assertEqual(recs[recs.index(("M", "")) + 1:],
                         [("N", "body"), ("N", "."), ("N", "more"), ("X", ""), ("E", "")])


class ExitStatus(MailsubmitCase):

    def test_usage_and_data_errors(self):
        self.inst.write_main_cf(header_size_limit="100")
        cases = [
            (["-n"], 64, "mailsubmit: fatal: -n option not supported"),
            (["-B", "9BIT", "r@x"], 64, "mailsubmit: fatal: -B option needs 8BITMIME or 7BIT"),
            (["-bv", "-t", "r@x"], 64, "mailsubmit: fatal: -t option cannot be used with -bv"),
            ([], 64, "mailsubmit: fatal: Recipient addresses must be specified on the command "
                     "line or via the -t option"),
            (["-f", "<>", "-XV", "r@x"], 64,
             "mailsubmit: fatal: (%d): -V option requires non-null sender address"),
            (["-t"], 65, "mailsubmit: fatal: %s(%d): unable to extract recipients: message "
                         "header length exceeds safety limit"),
        ]
        long_header = b"To: a@x,\n" + b" a@x,\n" * 40 + b" a@x\n\nbody\n"
        for args, status, line in cases:
            with self.subTest(args=args):
                r = self.submit(args, long_header if args == ["-t"] else MESSAGE)
                self.assertEqual(r.returncode, status, r.stderr)
                expected = line % ((self.user.pw_name, self.user.pw_uid) if "%s" in line
                                   else (self.user.pw_uid,)) if "%" in line else line
                self.assertIn(expected, r.stderr.decode().splitlines())
        # dropq sees the end of its input only once mailsubmit is gone.
        wait_until(lambda: not self.inst.queue_ids("maildrop"), what="maildrop emptied")

    def test_final_status_of_the_posting_command(self):
        path = self.command_dir({})
        for status, code, text in [(1, 70, "internal protocol error"),
                                   (2, 75, "queue file write error"),
                                   (0x40, 69, "no recipients specified")]:
            with self.subTest(status=status):
                script = os.path.join(path, "dropq")
                with open(script, "w") as f:
                    f.write(SCRIPTED_DROPQ.replace("STATUS", str(status)))
                os.chmod(script, 0o755)
                r = self.submit(["r@x"])
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn("mailsubmit: fatal: %s(%d): %s" % (self.user.pw_name,
                                                                 self.user.pw_uid, text),
                              r.stderr.decode())

    def test_refused_users_and_broken_setups(self):
        uid = 54321
        while True:
            try:
                pwd.getpwuid(uid)
                uid += 1
            except KeyError:
                break
        r = self.inst.run_as("root", ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                                      "--clear-groups", "--", self.mailsubmit, "r@x"],
                             input=MESSAGE)
        self.assertEqual(r.returncode, 71, r.stderr)
        self.assertIn("no login name found for user ID %d" % uid, r.stderr.decode())

        self.inst.write_main_cf(authorized_submit_users="root")
        r = self.submit(["r@x"])
        self.assertEqual(r.returncode, 77, r.stderr)
        self.assertIn("mailsubmit: fatal: User %s(%d) is not allowed to submit mail"
                      % (self.user.pw_name, self.user.pw_uid), r.stderr.decode())

        # A fatal error that names no status of its own.
        self.inst.write_main_cf(authorized_submit_users=None, line_length_limit="many")
        r = self.submit(["r@x"])
        self.assertEqual(r.returncode, 75, r.stderr)


class Modes(MailsubmitCase):

    def recorded(self, path, name):
        with open(os.path.join(path, "record." + name)) as f:
            return f.read().splitlines()[1:]

    def test_modes_run_their_programs(self):
        path = self.command_dir({name: RECORDER for name in ("queuectl", "aliasgen")})
        mailq = os.path.join(self.inst.root, "mailq")
        os.symlink(self.mailsubmit, mailq)
        newaliases = os.path.join(self.inst.root, "newaliases")
        os.symlink(self.mailsubmit, newaliases)
        cases = [
            (mailq, ["-v"], "queuectl", ["-p", "-v"]),
            (None, ["-bp"], "queuectl", ["-p"]),
            (None, ["-q"], "queuectl", ["-f"]),
            (None, ["-qRexample.test"], "queuectl", ["-s", "example.test"]),
            (None, ["-qIABC123", "-v", "-v"], "queuectl", ["-i", "ABC123", "-v", "-v"]),
            (newaliases, [], "aliasgen", ["dbm:/etc/a1", "dbm:/etc/a2"]),
        ]
        self.inst.write_main_cf(alias_database="dbm:/etc/a1, dbm:/etc/a2")
        for program, args, name, expected in cases:
            with self.subTest(program=program, args=args):
                r = self.submit(args, b"", program=program)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.recorded(path, name), expected)
        for args in (["-q30m"], ["-bh"]):
            r = self.submit(args, b"")
            self.assertEqual((r.returncode, r.stderr), (0, b""), args)
        self.inst.write_main_cf(alias_database="")
        r = self.submit([], b"", program=newaliases)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.recorded(path, "aliasgen"), expected)  # not run again
        r = self.submit(["-bp", "r@x"], b"")
        self.assertEqual(r.returncode, 64)
        self.assertIn("display queue mode requires no recipient", r.stderr.decode())

    def test_daemon_mode_starts_the_system_in_the_background(self):
        path = self.command_dir({"vantrel": RECORDER})
        record = os.path.join(path, "record.vantrel")
        for args, warned in ((["-bd", "-q30m"], False), (["-q", "-bd", "-v", "-v"], True)):
            with self.subTest(args=args):
                if os.path.exists(record):
                    os.unlink(record)
                r = self.submit(args, b"")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual("ignoring -q option in daemon mode" in r.stderr.decode(), warned)
                # It runs in the background: wait for its last word.
                wait_until(lambda: os.path.exists(record) and
                           self.recorded(path, "vantrel")[-1:] == ["start"], what="vantrel started")
                verbose = ["-v"] * args.count("-v")
                self.assertEqual(self.recorded(path, "vantrel"), verbose + ["start"])


class Pickup(MailsubmitCase):
    services = ("cleanup", "rewrited", "pickup")

    def setUp(self):
        super().setUp()
        self.inst.start()

    def complete_files(self, queue):
        found = []
        for name in self.inst.queue_ids(queue):
            try:
                if os.stat(self.inst.path(queue, name)).st_mode & stat.S_IXUSR:
                    found.append(name)
            except FileNotFoundError:
                pass
        return found

    def test_message_reaches_incoming_with_the_received_line(self):
        r = self.submit(["r@example.test"])
        self.assertEqual(r.returncode, 0, r.stderr)
        ids = wait_until(lambda: self.complete_files("incoming"), timeout=30,
                         what="a complete file in incoming")
        recs = [(t, d) for _, t, _, d in self.inst.dump("incoming", ids[0])]
        self.assertIn(("N", "Received: by %s (Vantrel, from userid %d)"
                       % (MYHOSTNAME, self.user.pw_uid)), recs)
        self.inst.wait_for_log(re.compile(r": uid=%d from=<%s>$" % (self.user.pw_uid,
                                                                    self.user.pw_name)))
        wait_until(lambda: not self.inst.queue_ids("maildrop"), what="maildrop emptied")


if __name__ == "__main__":
    unittest.main()
