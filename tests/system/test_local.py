"""The local delivery agent, run stand-alone (local -S) on queue files the
cleanup service wrote, with schedd_driver playing the queue manager and a
scripted notification peer on private/bounce, defer and trace that records
every report."""

import os
import pwd
import socket
import stat
import subprocess
import threading
import unittest

from mail_instance import clean_environment
from mini_instance import MYHOSTNAME, MiniInstance
from notify_peer import NotifyPeer

FLAGS = 0x1 | 0x2 | 0x400  # mark done, standard, record with trace
MTA_VERIFY = 0x100 | 0x2


class LocalTest(unittest.TestCase):
    def setUp(self):
        self.spool = None
        self.inst = MiniInstance(self, services=("cleanup", "rewrited"),
                                 main_cf=self.settings())
        self.inst.start()
        self.peer = NotifyPeer(self.inst)
        self.addCleanup(self.peer.close)
        self.user = self.add_user("lcl%d" % os.getpid())

    def settings(self, **extra):
        self.spool_dir = getattr(self, "spool_dir", None) or os.path.join(
            "/tmp", "vantrel-spool-%d-%d" % (os.getpid(), id(self)))
        os.makedirs(self.spool_dir, exist_ok=True)
        os.chmod(self.spool_dir, 0o1777)
        self.addCleanup(subprocess.run, ["rm", "-rf", self.spool_dir])
        settings = {"mail_spool_directory": self.spool_dir, "alias_maps": "",
                    "biff": "no", "recipient_delimiter": "+"}
        settings.update(extra)
        return settings

    def add_user(self, name):
        home = os.path.join(self.inst.root, "home-" + name)
        subprocess.run(["useradd", "-M", "-d", home, "-s", "/bin/sh", name], check=True,
                       capture_output=True)
        self.addCleanup(subprocess.run, ["userdel", "-f", name], capture_output=True)
        os.makedirs(home)
        pw = pwd.getpwnam(name)
        os.chown(home, pw.pw_uid, pw.pw_gid)
        return pw

    def configure(self, **settings):
        self.inst.write_main_cf(**settings)

    def post(self, rcpts, sender="alice@example.com", body=("body",), headers=("Subject: hi",)):
        lines = ["T 1700000000 0", "S " + sender] + ["R " + r for r in rcpts]
        lines += ["M"] + ["N " + h for h in headers] + ["N"] + ["N " + b for b in body]
        lines += ["X", "E"]
        answer = self.inst.submit(lines)
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def deliver(self, queue_id, rcpts=None, flags=FLAGS, sender="alice@example.com"):
        """Runs one delivery request of the message through local -S;
        returns (driver output, local's stderr)."""
        records = self.inst.dump("incoming", queue_id)
        types = [r[1] for r in records]
        data_offset = records[types.index("M") + 1][0]
        # record_dump writes a backslash as "\\\\".
        rcpt_recs = [(r[0], r[3].replace("\\\\", "\\")) for r in records if r[1] == "R"]
        if rcpts is not None:
            rcpt_recs = [(off, addr) for off, addr in rcpt_recs if addr in rcpts]
        path = os.path.join(self.inst.root, "local-%d.sock" % threading.get_ident())
        if os.path.exists(path):
            os.unlink(path)
        lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        lsock.bind(path)
        lsock.listen(1)
        driver = subprocess.Popen(
            [self.inst.tool("schedd_driver"), "-q", "incoming", "-o", str(data_offset),
             "-f", str(flags), "-s", sender, path, queue_id]
            + ["%d:%s" % r for r in rcpt_recs], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)
        conn, _ = lsock.accept()
        env = clean_environment()
        env["MAIL_CONFIG"] = self.inst.config_dir
        argv = self.inst._namespace_wrap([os.path.join(self.inst.daemon_dir, "local"), "-S", "-n",
                                          "local"])
        agent = subprocess.run(argv,
                               stdin=conn, stdout=conn, stderr=subprocess.PIPE, text=True,
                               cwd=self.inst.queue_dir, env=env, timeout=60)
        conn.close()
        lsock.close()
        out, _ = driver.communicate(timeout=60)
        logs = "\n".join(self.inst.log.texts()) if self.inst.log else agent.stderr
        return out, logs

    def mailbox(self):
        with open(os.path.join(self.spool_dir, self.user.pw_name)) as f:
            return f.read()

    def reasons(self, service):
        # The trace service's reports carry a "delivery via local: " prefix.
        return [(a.get("recipient"), a.get("status"),
                 a.get("reason", "").replace("delivery via local: ", ""))
                for a in self.peer.of(service)]

    # ---- mbox ----

    def test_mbox_layout(self):
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME],
                        body=("From the start", "line"))
        out, err = self.deliver(qid)
        self.assertIn("final: status=0", out, err)
        text = self.mailbox()
        lines = text.split("\n")
        self.assertRegex(lines[0], r"^From alice@example\.com  \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
        self.assertIn("Return-Path: <alice@example.com>", text)
        self.assertIn("X-Original-To: %s@%s" % (self.user.pw_name, MYHOSTNAME), text)
        self.assertIn("Delivered-To: %s@%s" % (self.user.pw_name, MYHOSTNAME), text)
        self.assertIn("\n>From the start\n", text)
        self.assertTrue(text.endswith("line\n\n"))
        st = os.stat(os.path.join(self.spool_dir, self.user.pw_name))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.user.pw_uid, 0o600))
        traces = self.reasons("trace")
        self.assertEqual(traces[0][1:], ("2.0.0", "delivered to mailbox"))

    def test_null_sender_from_mailer_daemon(self):
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME], sender="")
        out, err = self.deliver(qid, sender="")
        self.assertIn("final: status=0", out, err)
        self.assertTrue(self.mailbox().startswith("From MAILER-DAEMON  "))

    def test_root_only_spool_hands_the_mailbox_over(self):
        os.chmod(self.spool_dir, 0o755)
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
        out, err = self.deliver(qid)
        self.assertIn("final: status=0", out, err)
        st = os.stat(os.path.join(self.spool_dir, self.user.pw_name))
        self.assertEqual(st.st_uid, self.user.pw_uid)

    def test_fifo_bounces(self):
        os.mkfifo(os.path.join(self.spool_dir, self.user.pw_name), 0o600)
        os.chown(os.path.join(self.spool_dir, self.user.pw_name), self.user.pw_uid, -1)
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
        out, err = self.deliver(qid)
        # Without a reader the open itself fails (ENXIO); either way it bounces.
        (rcpt, status, reason), = self.reasons("bounce")
        self.assertEqual(status, "5.2.0")

    def test_other_users_mailbox_defers(self):
        path = os.path.join(self.spool_dir, self.user.pw_name)
        open(path, "w").close()
        os.chown(path, self.inst.owner.pw_uid, -1)
        os.chmod(path, 0o666)
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
        self.deliver(qid)
        (rcpt, status, reason), = self.reasons("defer")
        self.assertEqual(status, "4.2.0")
        self.assertTrue(reason.startswith("cannot update mailbox %s for user %s. "
                                          % (path, self.user.pw_name)), reason)

    def test_lock_file_defers(self):
        lock = os.path.join(self.spool_dir, self.user.pw_name + ".lock")
        open(lock, "w").close()
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
        self.deliver(qid)
        (rcpt, status, reason), = self.reasons("defer")
        self.assertEqual(status[0], "4")

    def test_eight_agents_keep_every_message_whole(self):
        rcpt = self.user.pw_name + "@" + MYHOSTNAME
        body = tuple("line %d of a longer message body" % n for n in range(400))
        qids = [self.post([rcpt], body=body) for _ in range(8)]
        results = []
        threads = [threading.Thread(target=lambda q=q: results.append(self.deliver(q)))
                   for q in qids]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertTrue(all("final: status=0" in out for out, _ in results), results)
        messages = self.mailbox().split("\n\nFrom alice@example.com  ")
        self.assertEqual(len(messages), 8)
        for text in messages:
            self.assertEqual(text.count("line 399 of a longer message body"), 1)
            self.assertIn("\n" + "\n".join(body), text)

    def test_competing_fcntl_lock_defers(self):
        import fcntl
        path = os.path.join(self.spool_dir, self.user.pw_name)
        with open(path, "a") as f:
            os.chown(path, self.user.pw_uid, self.user.pw_gid)
            fcntl.lockf(f, fcntl.LOCK_EX)
            qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
            self.deliver(qid)
        (rcpt, status, reason), = self.reasons("defer")
        self.assertEqual(status, "4.2.0", reason)

    # ---- maildir ----

    def test_maildir_names_and_directories(self):
        self.configure(home_mailbox="Maildir/")
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
        out, err = self.deliver(qid)
        self.assertIn("final: status=0", out, err)
        md = os.path.join(self.user.pw_dir, "Maildir")
        for sub in ("tmp", "new", "cur"):
            st = os.stat(os.path.join(md, sub))
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.user.pw_uid, 0o700))
        self.assertEqual(os.listdir(os.path.join(md, "tmp")), [])
        name, = os.listdir(os.path.join(md, "new"))
        st = os.stat(os.path.join(md, "new", name))
        self.assertRegex(name, r"^\d+\.V%xI%xM\d+\.%s$" % (st.st_dev, st.st_ino,
                                                           MYHOSTNAME.replace(".", r"\.")))
        with open(os.path.join(md, "new", name)) as f:
            text = f.read()
        self.assertTrue(text.startswith("Return-Path: <alice@example.com>\n"), text)
        self.assertEqual(self.reasons("trace")[0][1:], ("2.0.0", "delivered to maildir"))

    # ---- dispatch ----

    def test_unknown_user_and_postmaster(self):
        qid = self.post(["nosuchuser@" + MYHOSTNAME, "postmaster@" + MYHOSTNAME])
        out, err = self.deliver(qid)
        self.assertIn("final: status=0", out, err)
        self.assertEqual([(s, r) for _, s, r in self.reasons("bounce")],
                         [("5.1.1", 'unknown user: "nosuchuser"')])
        self.assertIn(("postmaster@" + MYHOSTNAME, "2.0.0", "discarded"), self.reasons("trace"))
        self.assertIn("required alias not found: postmaster", err)

    def test_extension_backslash_and_slash(self):
        u = self.user.pw_name
        qid = self.post(["%s+ext@%s" % (u, MYHOSTNAME), "%s+a/b@%s" % (u, MYHOSTNAME),
                         "\\\\%s@%s" % (u, MYHOSTNAME)])
        out, err = self.deliver(qid)
        self.assertIn("final: status=0", out, err)
        self.assertEqual(self.mailbox().count("\nFrom alice@example.com  ") + 1, 3,
                         (self.peer.reports, err))
        self.assertIn("address with illegal extension: %s+a/b" % u, err)

    def test_delivered_to_loop_bounces(self):
        rcpt = self.user.pw_name + "@" + MYHOSTNAME
        qid = self.post([rcpt], headers=("Delivered-To: " + rcpt.upper(), "Subject: x"))
        self.deliver(qid)
        (r, status, reason), = self.reasons("bounce")
        self.assertEqual((status, reason), ("5.4.6", "mail forwarding loop for " + rcpt))

    def test_mailbox_size_limit_zero_delivers(self):
        self.configure(mailbox_size_limit="0")
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
        out, err = self.deliver(qid)
        self.assertIn("final: status=0", out, err)
        self.assertIn("body", self.mailbox())

    def test_verification_writes_nothing(self):
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
        out, err = self.deliver(qid, flags=MTA_VERIFY)
        self.assertIn("final: status=0", out, err)
        self.assertFalse(os.path.exists(os.path.join(self.spool_dir, self.user.pw_name)))
        self.assertEqual(self.reasons("verify")[0][2], "delivers to mailbox")

    # ---- mailbox_command ----

    def test_mailbox_command_filters_and_exit_codes(self):
        out_file = os.path.join(self.user.pw_dir, "out")
        self.configure(mailbox_command="/bin/sh -c 'echo $extension >> %s; exit ${user:+0}'"
                       % out_file)
        u = self.user.pw_name
        qid = self.post(["%s+x;touch${IFS}pwn@%s" % (u, MYHOSTNAME)])
        out, err = self.deliver(qid)
        self.assertIn("final: status=0", out, err)
        self.assertFalse(os.path.exists(os.path.join(self.user.pw_dir, "pwn")))
        with open(out_file) as f:
            self.assertEqual(f.read(), "x_touch__ifs_pwn\n")

    def test_mailbox_command_exit_status(self):
        u = self.user.pw_name
        for code, service, status in ((75, "defer", "4.3.0"), (67, "bounce", "5.1.1")):
            self.peer.reports.clear()
            self.configure(mailbox_command="exit %d" % code)
            qid = self.post(["%s@%s" % (u, MYHOSTNAME)])
            self.deliver(qid)
            self.assertEqual(self.reasons(service)[0][1], status, self.peer.reports)

    def test_bad_execution_directory_defers(self):
        self.configure(mailbox_command="true", command_execution_directory="${home")
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
        out, err = self.deliver(qid)
        (r, status, reason), = self.reasons("defer")
        self.assertEqual((status, reason), ("4.3.5", "mail system configuration error"))
        self.assertIn("bad parameter value syntax for command_execution_directory", err)

    # ---- start-up and the new-mail notice ----

    def test_mailbox_limit_below_message_limit_is_fatal(self):
        self.configure(mailbox_size_limit="1000", message_size_limit="2000")
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
        out, err = self.deliver(qid)
        self.assertIn("initial: (eof)", out)
        self.assertIn("main.cf configuration error: mailbox_size_limit is smaller than "
                      "message_size_limit", err)

    def test_biff_notice(self):
        biff = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            biff.bind(("127.0.0.1", 512))
        except OSError as e:
            biff.close()
            self.skipTest("biff port busy: %s" % e)
        self.addCleanup(biff.close)
        biff.settimeout(10)
        self.configure(biff="yes")
        mbox = os.path.join(self.spool_dir, self.user.pw_name)
        for _ in range(2):
            start = os.path.getsize(mbox) if os.path.exists(mbox) else 0
            qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
            out, err = self.deliver(qid)
            self.assertIn("final: status=0", out, err)
            self.assertEqual(biff.recv(1000), b"%s@%d\0" % (self.user.pw_name.encode(), start))

if __name__ == "__main__":
    unittest.main()
