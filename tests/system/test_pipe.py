"""The pipe delivery agent, run stand-alone (pipe -S) on queue files the
cleanup service wrote, with schedd_driver as the queue manager, the
scripted notification peer, and tests/tools/pipe_recorder as the command:
it records its arguments, ids, directory, environment and input, and
follows a plan (output, a pause, an exit status)."""

import grp
import json
import os
import subprocess
import unittest

from agent_driver import drive_agent
from mail_instance import MAIL_OWNER
from mini_instance import MiniInstance
from notify_peer import NotifyPeer
from system_accounts import temporary_account

PLAIN = 0x2  # standard, no mark-done flag
MARK = 0x3
MTA_VERIFY = 0x100 | 0x2
RCPTS = ("ann@one.example", "+x@dom.example")


class PipeTest(unittest.TestCase):
    def setUp(self):
        self.inst = MiniInstance(self, services=("cleanup", "rewrited"),
                                 main_cf={"recipient_delimiter": "+"})
        self.inst.start()
        self.peer = NotifyPeer(self.inst)
        self.addCleanup(self.peer.close)
        self.user = temporary_account(self, "pip%d" % os.getpid(),
                                      os.path.join(self.inst.root, "home-pip"))
        # Outside the instance tree: the command writes it with its own rights.
        self.dir = "/tmp/vantrel-pipe-%d-%d" % (os.getpid(), id(self))
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o1777)
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        self.record = os.path.join(self.dir, "record")
        self.recorder = self.inst.tool("pipe_recorder")

    def post(self, rcpts=RCPTS, sender="alice@example.com", headers=("Subject: hi",),
             body=("line one", "line two")):
        lines = ["T 1700000000 0", "S " + sender] + ["R " + r for r in rcpts]
        lines += ["M"] + ["N " + h for h in headers] + ["N"] + ["N " + b for b in body]
        lines += ["X", "E"]
        answer = self.inst.submit(lines)
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def plan(self, *steps):
        with open(self.record + ".plan", "w") as f:
            f.write("".join("%s %s\n" % s for s in steps))

    def deliver(self, words, attrs=(), qid=None, flags=MARK, sender="alice@example.com",
                nexthop="Hop.Example", user=None):
        """One request through pipe -S; (driver output, logs, exit status)."""
        qid = qid or self.post()
        self.qid = qid
        self.peer.reports.clear()
        args = ["user=" + (user or self.user.pw_name)] + list(attrs)
        args += ["argv=" + self.recorder, self.record] + list(words)
        return drive_agent(self.inst, "pipe", "mypipe", qid, agent_args=args, flags=flags,
                           sender=sender, driver_args=["-h", nexthop])

    def runs(self):
        try:
            with open(self.record) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def reports(self, service):
        return [(a["recipient"], a["status"], a["reason"]) for a in self.peer.of(service)]

    def marks(self):
        return [t for _, t, _, _ in self.inst.dump("incoming", self.qid) if t in ("R", "D")]

    # ---- Arguments ----

    def test_per_recipient_words_and_unchanged_values(self):
        out, logs, _ = self.deliver(["${user}", "${recipient}", "$sender", "${nexthop}"],
                                    sender="a b;c@x")
        self.assertIn("final: status=0", out, logs)
        (run,) = self.runs()
        self.assertEqual(run["argv"], ["ann", "", "ann@one.example", "+x@dom.example", "a b;c@x",
                                       "Hop.Example"])
        self.assertEqual((run["uid"], run["gid"], run["euid"]),
                         (self.user.pw_uid, self.user.pw_gid, self.user.pw_uid))
        self.assertTrue(run["input"].startswith("Subject: hi\n"), run["input"])
        self.assertEqual(self.reports("bounce") + self.reports("defer"), [])
        self.assertRegex(logs, r"to=<\+x@dom.example>, relay=mypipe.*status=sent "
                         r"\(delivered via mypipe service\)")
        self.assertEqual(self.marks(), ["D", "D"])

    def test_folding_and_quoting_flags(self):
        qid = self.post(rcpts=["Ann+Tag@One.Example"])
        for flags, want in [
                ("", ["Ann+Tag@One.Example", "Ann", "Tag", "a b;c@x", "Hop.Example"]),
                ("hu", ["ann+tag@one.example", "ann", "tag", "a b;c@x", "hop.example"]),
                ("q", ["Ann+Tag@One.Example", "Ann", "Tag", '"a b;c"@x', "Hop.Example"])]:
            with self.subTest(flags=flags):
                os.unlink(self.record) if os.path.exists(self.record) else None
                out, logs, _ = self.deliver(
                    ["${recipient}", "${user}", "${extension}", "$sender", "$nexthop"],
                    attrs=["flags=" + flags] if flags else [], qid=qid, flags=PLAIN,
                    sender="a b;c@x")
                self.assertIn("final: status=0", out, logs)
                self.assertEqual(self.runs()[0]["argv"], want)

    def test_null_sender(self):
        qid = self.post(rcpts=["ann@one.example"], sender="")
        for attrs, want in [([], "MAILER-DAEMON"), (["null_sender="], "")]:
            # The sender of the copy is null_sender too.
            with self.subTest(attrs=attrs):
                os.unlink(self.record) if os.path.exists(self.record) else None
                out, logs, _ = self.deliver(["$sender"], attrs=["flags=FR"] + attrs, qid=qid,
                                            flags=PLAIN, sender="")
                self.assertIn("final: status=0", out, logs)
                (run,) = self.runs()
                self.assertEqual(run["argv"], [want])
                self.assertTrue(run["input"].startswith("From MAILER-DAEMON "), run["input"])
                self.assertIn("Return-Path: <%s>\n" % want, run["input"])

    def test_line_ending_and_envelope_headers(self):
        out, logs, _ = self.deliver([], attrs=["flags=DO", "eol=\\r\\n"],
                                    qid=self.post(rcpts=["ann@one.example"]))
        self.assertIn("final: status=0", out, logs)
        # Leave out the headers that cleanup adds to local mail.
        added = ("Message-Id: <", "Date: ", "From: ")
        text = "".join(line for line in self.runs()[0]["input"].splitlines(keepends=True)
                       if not line.startswith(added))
        self.assertEqual(text, "X-Original-To: ann@one.example\r\nDelivered-To: ann@one.example"
                         "\r\nSubject: hi\r\n\r\nline one\r\nline two\r\n")

    def test_command_environment_and_directory(self):
        out, logs, _ = self.deliver([], attrs=["directory=" + self.dir])
        self.assertIn("final: status=0", out, logs)
        run = self.runs()[0]
        self.assertEqual(run["cwd"], self.dir)
        # Only export_environment's variables, and a fixed PATH.
        env = dict(e.split("=", 1) for e in run["env"])
        self.assertEqual(env.pop("PATH"), "/usr/bin:/bin")
        self.assertLessEqual(set(env), {"TZ", "MAIL_CONFIG", "LANG"})

    # ---- Refusals before the command ----

    def test_refusals_before_the_command_runs(self):
        loop = self.post(rcpts=["ann@one.example"],
                         headers=("Delivered-To: Ann@One.Example", "Subject: hi"))
        big = self.post(rcpts=["ann@one.example"], body=["x" * 99] * 20)
        cases = [
            # attrs, words, queue id, report, status, reason, warning
            (["flags=DRhu"], [], None, "defer", "4.3.5", "mail system configuration error",
             "pipe flag `D' requires mypipe_destination_recipient_limit = 1"),
            (["flags=O"], [], None, "defer", "4.3.5", "mail system configuration error",
             "pipe flag `O' requires mypipe_destination_recipient_limit = 1"),
            (["flags=D"], [], loop, "bounce", "5.4.6",
             "mail forwarding loop for ann@one.example", None),
            (["size=1000"], [], big, "bounce", "5.2.3", "message too large", None),
            ([], ["${user}", "${nosuch}"], None, "defer", "4.3.5",
             "mail system configuration error",
             'file %s/master.cf: service mypipe: unknown macro name: "nosuch"'
             % self.inst.config_dir),
        ]
        for attrs, words, qid, report, status, reason, warning in cases:
            with self.subTest(attrs=attrs, words=words):
                out, logs, _ = self.deliver(words, attrs=attrs, qid=qid, flags=PLAIN)
                got = self.reports(report)
                self.assertTrue(got, logs)
                self.assertEqual({(s, r) for _, s, r in got}, {(status, reason)}, logs)
                if warning:
                    self.assertIn(warning, logs)
                self.assertEqual(self.runs(), [])
                # Bounced recipients are finished without the mark-done flag.
                self.assertEqual(set(self.marks()), {"D"} if report == "bounce" else {"R"})

    def test_verification_runs_nothing(self):
        out, logs, _ = self.deliver(["$user"], flags=MTA_VERIFY)
        self.assertEqual([a.get("reason") for a in self.peer.of("verify")],
                         ["delivers to command: " + self.recorder] * 2, logs)
        self.assertEqual(self.runs(), [])

    # ---- Results ----

    def test_command_results(self):
        cmd = '"%s"' % self.recorder
        cases = [
            # plan, attrs, report, status, reason
            ([("exit", 0)], ["flags=X"], "trace", "2.0.0", "delivered via mypipe service"),
            ([("exit", 75)], [], "defer", "4.3.0", "temporary failure"),
            ([("exit", 67)], [], "bounce", "5.1.1", "user unknown"),
            ([("exit", 200)], [], "bounce", "5.3.0", "Command died with status 200: " + cmd),
            ([("say", "4.2.2 mailbox full"), ("exit", 1)], [], "defer", "4.2.2",
             "mailbox full"),
        ]
        for plan, attrs, report, status, reason in cases:
            with self.subTest(plan=plan):
                self.plan(*plan)
                out, logs, _ = self.deliver([], attrs=attrs, flags=0x400 | PLAIN)
                got = [(s, r.replace("delivery via mypipe: ", "")) for _, s, r in
                       self.reports(report)]
                self.assertEqual(got, [(status, reason)] * 2, logs)
                if report == "trace":
                    self.assertEqual({a["action"] for a in self.peer.of("trace")}, {"delivered"})
                self.assertEqual(set(self.marks()), {"D"} if report == "bounce" else {"R"})

    def test_relayed_without_final_delivery_flag(self):
        self.deliver([], flags=0x400 | PLAIN)
        self.assertEqual({a["action"] for a in self.peer.of("trace")}, {"relayed"})

    def test_slow_time_limit_kills_the_command(self):
        self.inst.write_main_cf(mypipe_time_limit="2s")
        self.plan(("sleep", 60))
        out, logs, _ = self.deliver([], flags=PLAIN, qid=self.post(body=["x" * 70] * 1000))
        got = self.reports("bounce")
        self.assertEqual([s for _, s, _ in got], ["5.3.0"] * 2, logs)
        self.assertTrue(got[0][2].startswith("Command time limit exceeded: "), got)

    def test_soft_bounce_keeps_failed_recipients(self):
        self.inst.write_main_cf(soft_bounce="yes")
        self.plan(("exit", 67))
        out, logs, _ = self.deliver([], flags=PLAIN)
        self.assertEqual(self.reports("bounce"), [])
        self.assertEqual([s for _, s, _ in self.reports("defer")], ["4.1.1"] * 2, logs)
        self.assertEqual(self.marks(), ["R", "R"])

    # ---- Configuration errors ----

    def test_configuration_errors_stop_the_agent(self):
        owner_group = grp.getgrgid(self.inst.owner.pw_gid).gr_name
        name = self.user.pw_name
        cases = [
            (["user=root", "argv=/bin/true"], "user= command-line attribute specifies root privileges"),
            (["user=" + MAIL_OWNER, "argv=/bin/true"],
             "user= command-line attribute specifies mail system owner " + MAIL_OWNER),
            (["user=%s:root" % name, "argv=/bin/true"],
             "user= command-line attribute specifies privileged group id 0"),
            (["user=%s:%s" % (name, owner_group), "argv=/bin/true"],
             "user= command-line attribute specifies mail system owner %s group id %d"
             % (MAIL_OWNER, self.inst.owner.pw_gid)),
            (["user=%s:dropq" % name, "argv=/bin/true"],
             "user= command-line attribute specifies mail system dropq group id %d"
             % grp.getgrnam("dropq").gr_gid),
            (["argv=/bin/true"], "missing user= command-line attribute"),
            (["user=" + name], "missing argv= command-line attribute"),
            (["user=" + name, "bogus=1", "argv=/bin/true"], "unknown attribute name: bogus=1"),
            (["user=nosuchuser%d" % os.getpid(), "argv=/bin/true"], "unknown username: nosuchuser"),
            (["user=" + name, "size=-1", "argv=/bin/true"], "bad size= value: -1"),
        ]
        qid = self.post()
        for args, text in cases:
            with self.subTest(args=args):
                out, logs, rc = drive_agent(self.inst, "pipe", "mypipe", qid, agent_args=args,
                                            flags=PLAIN)
                self.assertNotEqual(rc, 0, logs)
                self.assertIn(text, logs)
        self.qid = qid
        self.assertEqual(self.marks(), ["R", "R"])


if __name__ == "__main__":
    unittest.main()
