"""The virtual mailbox delivery agent, run stand-alone (virtual -S) on
queue files the cleanup service wrote, with schedd_driver as the queue
manager and the scripted notification peer; mailbox, uid and gid tables
are texthash files."""

import os
import stat
import subprocess
import unittest

from agent_driver import drive_agent
from mini_instance import MYHOSTNAME, MiniInstance
from notify_peer import NotifyPeer
from system_accounts import temporary_account

PLAIN = 0x2 | 0x400  # standard, recorded with trace, no mark-done flag
MARK = 0x3 | 0x400


class VirtualTest(unittest.TestCase):
    def setUp(self):
        self.inst = MiniInstance(self, services=("cleanup", "rewrited"))
        self.user = temporary_account(self, "vrt%d" % os.getpid(),
                                      os.path.join(self.inst.root, "home-vrt"))
        self.other = temporary_account(self, "vro%d" % os.getpid(),
                                       os.path.join(self.inst.root, "home-vro"))
        # Outside the instance tree, writable by the recipient only.
        self.base = "/tmp/vantrel-virtual-%d-%d" % (os.getpid(), id(self))
        os.makedirs(os.path.join(self.base, "dom"))
        self.addCleanup(subprocess.run, ["rm", "-rf", self.base])
        for path in (self.base, os.path.join(self.base, "dom")):
            os.chown(path, self.user.pw_uid, self.user.pw_gid)
        uid, gid = self.user.pw_uid, self.user.pw_gid
        rows = [
            # address, mailbox, uid, gid (None: no row)
            ("u@dom.example", "dom/u/", uid, gid),
            ("box@dom.example", "dom/box", uid, gid),
            ("@catch.example", "dom/catchall", uid, gid),
            ("dev@dom.example", "dom/dev", uid, gid),
            ("theirs@dom.example", "dom/theirs", uid, gid),
            ("nouid@dom.example", "dom/nouid", None, gid),
            ("nogid@dom.example", "dom/nogid", uid, None),
            ("lowuid@dom.example", "dom/lowuid", 99, gid),
            ("baduid@dom.example", "dom/baduid", "100x", gid),
            ("neguid@dom.example", "dom/neguid", "-1", gid),
            ("gid0@dom.example", "dom/gid0", uid, 0),
        ]
        tables = {}
        for col, name in ((1, "vmailbox"), (2, "vuid"), (3, "vgid")):
            path = os.path.join(self.inst.config_dir, name)
            with open(path, "w") as f:
                f.write("".join("%s %s\n" % (r[0], r[col]) for r in rows if r[col] is not None))
            os.utime(path, (os.path.getmtime(path) - 10,) * 2)
            tables[name] = "texthash:" + path
        self.inst.write_main_cf(virtual_mailbox_base=self.base,
                                virtual_mailbox_maps=tables["vmailbox"],
                                virtual_uid_maps=tables["vuid"],
                                virtual_gid_maps=tables["vgid"],
                                recipient_delimiter="+")
        self.inst.start()
        self.peer = NotifyPeer(self.inst)
        self.addCleanup(self.peer.close)

    def post(self, rcpts, sender="alice@example.com"):
        lines = ["T 1700000000 0", "S " + sender] + ["R " + r for r in rcpts]
        lines += ["M", "N Subject: hi", "N", "N From the start", "X", "E"]
        answer = self.inst.submit(lines)
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def deliver(self, rcpts, flags=MARK):
        self.qid = self.post(rcpts)
        self.peer.reports.clear()
        return drive_agent(self.inst, "virtual", "virtual", self.qid, flags=flags)

    def reports(self, service):
        return [(a["recipient"], a["status"], a["reason"].replace("delivery via virtual: ", ""))
                for a in self.peer.of(service)]

    def marks(self):
        return [t for _, t, _, _ in self.inst.dump("incoming", self.qid) if t in ("R", "D")]

    def read(self, *parts):
        with open(os.path.join(self.base, *parts)) as f:
            return f.read()

    def test_maildir_below_the_base_with_the_table_ids(self):
        out, logs, _ = self.deliver(["u@dom.example"])
        self.assertIn("final: status=0", out, logs)
        md = os.path.join(self.base, "dom", "u")
        for sub in ("tmp", "new", "cur"):
            st = os.stat(os.path.join(md, sub))
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.user.pw_uid, 0o700))
        self.assertEqual(os.listdir(os.path.join(md, "tmp")), [])
        name, = os.listdir(os.path.join(md, "new"))
        st = os.stat(os.path.join(md, "new", name))
        self.assertRegex(name, r"^\d+\.V%xI%xM\d+\.%s$" % (st.st_dev, st.st_ino,
                                                           MYHOSTNAME.replace(".", r"\.")))
        self.assertEqual((st.st_uid, st.st_gid), (self.user.pw_uid, self.user.pw_gid))
        text = self.read("dom", "u", "new", name)
        self.assertEqual(text.split("\n")[:4], ["Return-Path: <alice@example.com>",
                                                "X-Original-To: u@dom.example", "Delivered-To: u@dom.example",
                                                "Subject: hi"])
        self.assertIn("\nFrom the start\n", text)
        self.assertEqual(self.reports("trace"), [("u@dom.example", "2.0.0", "delivered to maildir")])
        self.assertEqual(self.marks(), ["D"])

    def test_mailbox_file(self):
        out, logs, _ = self.deliver(["box@dom.example"])
        self.assertIn("final: status=0", out, logs)
        text = self.read("dom", "box")
        self.assertRegex(text.split("\n")[0], r"^From alice@example\.com  ")
        self.assertIn("Delivered-To: box@dom.example\n", text)
        self.assertIn("\n>From the start\n", text)
        self.assertTrue(text.endswith("\n\n"))
        st = os.stat(os.path.join(self.base, "dom", "box"))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                         (self.user.pw_uid, self.user.pw_gid, 0o600))
        self.assertEqual(self.reports("trace"), [("box@dom.example", "2.0.0", "delivered to mailbox")])

    def test_keys_in_address_lookup_order(self):
        out, logs, _ = self.deliver(["U+x@Dom.Example", "someone@Catch.Example"])
        self.assertIn("final: status=0", out, logs)
        self.assertEqual(len(os.listdir(os.path.join(self.base, "dom", "u", "new"))), 1)
        self.assertIn("Delivered-To: someone@Catch.Example\n", self.read("dom", "catchall"))

    def test_unknown_and_misconfigured_recipients(self):
        dev = os.path.join(self.base, "dom", "dev")
        os.mknod(dev, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # as /dev/null
        os.chown(dev, self.user.pw_uid, self.user.pw_gid)
        theirs = os.path.join(self.base, "dom", "theirs")
        open(theirs, "w").close()
        os.chown(theirs, self.other.pw_uid, self.other.pw_gid)
        os.chmod(theirs, 0o666)
        config = "mail system configuration error"
        cases = [
            # recipient, report, status, reason, warning
            ("nobody@dom.example", "bounce", "5.1.1", 'unknown user: "nobody@dom.example"', None),
            ("nouid@dom.example", "defer", "4.3.5", config,
             "recipient nouid@dom.example: not found in virtual_uid_maps"),
            ("nogid@dom.example", "defer", "4.3.5", config,
             "recipient nogid@dom.example: not found in virtual_gid_maps"),
            ("lowuid@dom.example", "defer", "4.3.5", config,
             "recipient lowuid@dom.example: bad uid 99 in virtual_uid_maps"),
            ("baduid@dom.example", "defer", "4.3.5", config,
             "recipient baduid@dom.example: bad uid 100x in virtual_uid_maps"),
            ("neguid@dom.example", "defer", "4.3.5", config,
             "recipient neguid@dom.example: bad uid -1 in virtual_uid_maps"),
            ("gid0@dom.example", "defer", "4.3.5", config,
             "recipient gid0@dom.example: bad gid 0 in virtual_gid_maps"),
            ("dev@dom.example", "bounce", "5.3.5", "delivery failed to mailbox %s: %s" % (dev, config),
             "recipient dev@dom.example: destination %s is not a regular file" % dev),
            ("theirs@dom.example", "defer", "4.2.0",
             "delivery failed to mailbox %s: destination %s is not owned by recipient"
             % (theirs, theirs), 'specify "strict_mailbox_ownership = no"'),
        ]
        for rcpt, report, status, reason, warning in cases:
            with self.subTest(rcpt=rcpt):
                out, logs, _ = self.deliver([rcpt])
                self.assertEqual(self.reports(report), [(rcpt, status, reason)], logs)
                if warning:
                    self.assertIn(warning, logs)
                self.assertEqual(self.marks(), ["D"] if report == "bounce" else ["R"])
        self.assertEqual(os.path.getsize(theirs), 0)

    def test_failing_mailbox_table_defers(self):
        self.inst.write_main_cf(virtual_mailbox_maps="fail:broken")
        out, logs, _ = self.deliver(["box@dom.example"])
        self.assertEqual(self.reports("defer"),
                         [("box@dom.example", "4.3.5", "mail system configuration error")], logs)
        self.assertIn("table virtual_mailbox_maps: lookup box@dom.example", logs)
        self.assertEqual(self.marks(), ["R"])

    def test_verification_writes_nothing(self):
        out, logs, _ = self.deliver(["u@dom.example", "box@dom.example"], flags=0x100 | 0x2)
        self.assertEqual([a.get("reason") for a in self.peer.of("verify")],
                         ["delivers to maildir", "delivers to mailbox"], logs)
        self.assertEqual(sorted(os.listdir(os.path.join(self.base, "dom"))), [])

    def test_start_up_checks(self):
        for settings, text in [
                ({"virtual_mailbox_base": "rel/base"},
                 "do not specify relative pathname: virtual_mailbox_base = rel/base"),
                ({"virtual_mailbox_limit": "1000"},
                 "main.cf configuration error: virtual_mailbox_limit is smaller than "
                 "message_size_limit")]:
            with self.subTest(settings=settings):
                saved = dict(self.inst.main_cf)
                self.inst.write_main_cf(**settings)
                out, logs, rc = self.deliver(["box@dom.example"])
                self.inst.main_cf = saved
                self.inst.write_main_cf()
                self.assertNotEqual(rc, 0)
                self.assertIn(text, logs)
                self.assertEqual(self.marks(), ["R"])

    def test_mailbox_limit_zero_means_no_limit(self):
        self.inst.write_main_cf(virtual_mailbox_limit="0")
        out, logs, _ = self.deliver(["box@dom.example"])
        self.assertIn("final: status=0", out, logs)
        self.assertIn("Delivered-To: box@dom.example\n", self.read("dom", "box"))


if __name__ == "__main__":
    unittest.main()
