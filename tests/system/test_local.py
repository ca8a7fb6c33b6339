"""The local delivery agent, run stand-alone (local -S) on queue files the
cleanup service wrote, with schedd_driver playing the queue manager and a
scripted notification peer on private/bounce, defer and trace that records
every report."""

import os
import socket
import stat
import subprocess
import threading
import time
import unittest

from agent_driver import FLAGS, drive_agent
from attr_peer import AttrReader, encode_attrs, listen_unix
from mini_instance import MYHOSTNAME, MiniInstance
from notify_peer import NotifyPeer
from system_accounts import temporary_account

MTA_VERIFY = 0x100 | 0x2


class AgentPeer:
    """A delivery agent on private/NAME that takes every request: it keeps
    (common attributes, recipient attributes) and answers status 0."""

    def __init__(self, inst, name):
        self.requests = []
        self.sock = listen_unix(inst.path("private", name), 5, self._serve)

    def _serve(self, conn):
        with conn:
            conn.sendall(b"status\x000\x00\x00")
            reader = AttrReader(conn)
            lists = [reader.read(), reader.read()]
            if None not in lists:
                self.requests.append(tuple(lists))
                conn.sendall(encode_attrs(
                    ("status", "2.0.0"), ("diag_type", ""), ("diag_text", ""),
                    ("mta_type", ""), ("mta_mname", ""), ("action", ""),
                    ("reason", "passed"), ("status", "0")))

    def close(self):
        self.sock.close()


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
        return temporary_account(self, name, os.path.join(self.inst.root, "home-" + name))

    def configure(self, **settings):
        self.inst.write_main_cf(**settings)

    def post(self, rcpts, sender="alice@example.com", body=("body",), headers=("Subject: hi",)):
        lines = ["T 1700000000 0", "S " + sender] + ["R " + r for r in rcpts]
        lines += ["M"] + ["N " + h for h in headers] + ["N"] + ["N " + b for b in body]
        lines += ["X", "E"]
        answer = self.inst.submit(lines)
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def deliver(self, queue_id, rcpts=None, flags=FLAGS, sender="alice@example.com",
                driver_args=()):
        """Runs one delivery request of the message through local -S;
        returns (driver output, the log)."""
        out, logs, _ = drive_agent(self.inst, "local", "local", queue_id, rcpts=rcpts,
                                   flags=flags, sender=sender, driver_args=driver_args)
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

    def test_device_and_fifo_bounce(self):
        path = os.path.join(self.spool_dir, self.user.pw_name)
        not_regular = "cannot update mailbox %s for user %s. destination %s is not a regular file" % (
            path, self.user.pw_name, path)
        for case in ("device", "fifo with reader", "fifo without reader"):
            self.peer.reports.clear()
            reader = None
            if case == "device":
                os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # as /dev/null
            else:
                os.mkfifo(path, 0o600)
                if case == "fifo with reader":
                    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            os.chown(path, self.user.pw_uid, self.user.pw_gid)
            try:
                out, err = self.deliver(self.post([self.user.pw_name + "@" + MYHOSTNAME]))
            finally:
                if reader is not None:
                    os.close(reader)
                os.unlink(path)
            (rcpt, status, reason), = self.reasons("bounce")
            self.assertEqual(status, "5.2.0", (case, reason))
            # Without a reader the non-blocking open fails (ENXIO) before
            # the type check.
            if case != "fifo without reader":
                self.assertEqual(reason, not_regular, case)
            self.assertFalse(os.path.exists(path + ".lock"), case)

    def test_spool_mode_sets_creation_rights(self):
        import grp
        group = grp.getgrnam("dropq").gr_gid
        user = (self.user.pw_uid, self.user.pw_gid)
        for mode, gid, owner in ((0o1777, 0, user), (0o775, group, (self.user.pw_uid, group)),
                                 (0o755, 0, user)):
            path = os.path.join(self.spool_dir, self.user.pw_name)
            if os.path.exists(path):
                os.unlink(path)
            os.chown(self.spool_dir, 0, gid)
            os.chmod(self.spool_dir, mode)
            out, err = self.deliver(self.post([self.user.pw_name + "@" + MYHOSTNAME]))
            self.assertIn("final: status=0", out, (oct(mode), err))
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), owner + (0o600,),
                             oct(mode))
            self.assertIn("body", self.mailbox())

    def test_other_users_mailbox_defers(self):
        path = os.path.join(self.spool_dir, self.user.pw_name)
        open(path, "w").close()
        os.chown(path, self.inst.owner.pw_uid, -1)
        os.chmod(path, 0o666)
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
        out, err = self.deliver(qid)
        (rcpt, status, reason), = self.reasons("defer")
        self.assertEqual(status, "4.2.0")
        self.assertEqual(reason, "cannot update mailbox %s for user %s. destination %s is not "
                         "owned by recipient" % (path, self.user.pw_name, path))
        self.assertIn('specify "strict_mailbox_ownership = no" to ignore mailbox ownership '
                      'mismatch', err)
        self.assertEqual(os.path.getsize(path), 0)
        self.configure(strict_mailbox_ownership="no")
        out, err = self.deliver(qid)
        self.assertIn("final: status=0", out, err)
        self.assertIn("body", self.mailbox())

    def test_lock_file_defers(self):
        self.configure(deliver_lock_attempts="2")
        lock = os.path.join(self.spool_dir, self.user.pw_name + ".lock")
        open(lock, "w").close()
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
        self.deliver(qid)
        (rcpt, status, reason), = self.reasons("defer")
        self.assertEqual(status[0], "4")
        self.assertTrue(os.path.exists(lock))

    def test_stale_lock_file_is_broken(self):
        self.configure(stale_lock_time="1s", deliver_lock_attempts="3")
        lock = os.path.join(self.spool_dir, self.user.pw_name + ".lock")
        # Left by an agent that died holding it (the spool directory is sticky).
        open(lock, "w").close()
        os.chown(lock, self.user.pw_uid, self.user.pw_gid)
        qid = self.post([self.user.pw_name + "@" + MYHOSTNAME])
        # The lock's change time must lie more than a second back.
        time.sleep(2.2)
        out, err = self.deliver(qid)
        self.assertIn("final: status=0", out, err)
        self.assertEqual(self.reasons("defer"), [], self.peer.reports)
        self.assertIn("body", self.mailbox())
        self.assertFalse(os.path.exists(lock))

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
            self.configure(deliver_lock_attempts="2")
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

    def test_maildir_permission_problems_warn(self):
        self.configure(home_mailbox="Maildir/")
        md = os.path.join(self.user.pw_dir, "Maildir")
        ids = "%d/%d" % (self.user.pw_uid, self.user.pw_gid)
        # A home the recipient cannot write: tmp/ cannot be made. Then a
        # new/ that the recipient cannot write: the link fails.
        for case in ("home", "new"):
            self.peer.reports.clear()
            if case == "home":
                os.chown(self.user.pw_dir, 0, 0)
                failed = "create maildir file %s/tmp/" % md
            else:
                os.chown(self.user.pw_dir, self.user.pw_uid, self.user.pw_gid)
                for sub in ("tmp", "new", "cur"):
                    os.makedirs(os.path.join(md, sub), exist_ok=True)
                    os.chown(os.path.join(md, sub), self.user.pw_uid, self.user.pw_gid)
                os.chown(os.path.join(md, "new"), 0, 0)
                failed = "create maildir file %s/new/" % md
            start = len(self.inst.log.texts()) if self.inst.log else 0
            out, err = self.deliver(self.post([self.user.pw_name + "@" + MYHOSTNAME]))
            (rcpt, status, reason), = self.reasons("bounce")
            self.assertEqual(status, "5.2.0", case)
            self.assertTrue(reason.startswith("maildir delivery failed: " + failed), reason)
            self.assertTrue(reason.endswith(": Permission denied"), reason)
            self.assertIn("maildir access problem for UID/GID=%s: %s" % (ids, failed), err)
            self.assertIn("perhaps you need to create the maildirs in advance", err)
            if case == "new":
                self.assertEqual(os.listdir(os.path.join(md, "tmp")), [])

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

    def test_require_home_directory(self):
        self.configure(require_home_directory="yes")
        home = self.user.pw_dir
        os.rename(home, home + ".away")
        self.addCleanup(lambda: os.path.exists(home + ".away") and os.rename(home + ".away", home))
        out, err = self.deliver(self.post([self.user.pw_name + "@" + MYHOSTNAME]))
        (rcpt, status, reason), = self.reasons("defer")
        self.assertEqual((status, reason), ("4.3.0", "cannot access home directory %s: No such "
                                            "file or directory" % home))
        os.rename(home + ".away", home)
        out, err = self.deliver(self.post([self.user.pw_name + "@" + MYHOSTNAME]))
        self.assertIn("final: status=0", out, err)
        self.assertIn("body", self.mailbox())

    def test_transports_take_the_recipient(self):
        u = self.user.pw_name
        table = os.path.join(self.inst.root, "transports")
        with open(table, "w") as f:
            f.write("%s mytrans:relay.example\nnosuchuser mytrans:fallback.example\n" % u)
        past = time.time() - 10
        os.utime(table, (past, past))
        agent = AgentPeer(self.inst, "mytrans")
        self.addCleanup(agent.close)
        for settings, rcpt, nexthop in (
                ({"mailbox_transport_maps": "texthash:" + table}, u, "relay.example"),
                ({"mailbox_transport": "mytrans"}, u, "example.com"),
                ({"fallback_transport_maps": "texthash:" + table}, "nosuchuser",
                 "fallback.example"),
                ({"fallback_transport": "mytrans"}, "nosuchuser", "example.com")):
            agent.requests.clear()
            self.configure(**settings)
            rcpt_addr = "%s@%s" % (rcpt, MYHOSTNAME)
            qid = self.post([rcpt_addr])
            out, err = self.deliver(qid)
            self.configure(**{name: None for name in settings})
            self.assertIn("final: status=0", out, (settings, err))
            (common, recipient), = agent.requests
            # Offset -1 (the other agent marks nothing), sent unsigned.
            self.assertEqual((common["nexthop"], recipient["recipient"], recipient["offset"]),
                             (nexthop, rcpt_addr, str(2**64 - 1)), settings)
            # The local agent marks the recipient done itself.
            self.assertNotIn("R", [r[1] for r in self.inst.dump("incoming", qid)], settings)
        self.assertEqual(self.reasons("bounce"), [])
        self.assertFalse(os.path.exists(os.path.join(self.spool_dir, u)))

    def test_table_lookup_failures_defer(self):
        for name, rcpt in (("mailbox_transport_maps", self.user.pw_name),
                           ("mailbox_command_maps", self.user.pw_name),
                           ("fallback_transport_maps", "nosuchuser")):
            self.peer.reports.clear()
            self.configure(**{name: "fail:" + name})
            out, err = self.deliver(self.post([rcpt + "@" + MYHOSTNAME]))
            self.configure(**{name: None})
            (r, status, reason), = self.reasons("defer")
            self.assertEqual((status, reason), ("4.3.0", "table lookup failure"), name)
        self.assertFalse(os.path.exists(os.path.join(self.spool_dir, self.user.pw_name)))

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

    def test_mailbox_command_environment(self):
        env_file = os.path.join(self.user.pw_dir, "env")
        self.configure(mailbox_command="/usr/bin/env > " + env_file)
        u = self.user.pw_name
        rcpt = "%s+ext@%s" % (u, MYHOSTNAME)
        client = {"client_name": "client;name", "client_addr": "127.0.0.1",
                  "client_helo": "helo with blanks", "client_proto": "ESMTP",
                  "sasl_method": "PLAIN", "sasl_sender": "s@example.com",
                  "sasl_username": "u$er`x`"}
        args = []
        for name, value in client.items():
            args += ["-C", "%s=%s" % (name, value)]
        out, err = self.deliver(self.post([rcpt]), driver_args=args)
        self.assertIn("final: status=0", out, err)
        with open(env_file) as f:
            lines = f.read().splitlines()
        got = [line.split("=", 1) for line in lines]
        expected = [
            ("HOME", self.user.pw_dir), ("LOGNAME", u), ("USER", u),
            ("SENDER", "alice@example.com"), ("RECIPIENT", rcpt), ("LOCAL", u + "+ext"),
            ("SHELL", "/bin/sh"), ("DOMAIN", MYHOSTNAME), ("EXTENSION", "ext"),
            ("ORIGINAL_RECIPIENT", rcpt), ("CLIENT_HOSTNAME", "client_name"),
            ("CLIENT_ADDRESS", "127.0.0.1"), ("CLIENT_HELO", "helo_with_blanks"),
            ("CLIENT_PROTOCOL", "ESMTP"), ("SASL_METHOD", "PLAIN"),
            ("SASL_SENDER", "s@example.com"), ("SASL_USERNAME", "u_er_x_")]
        names = [n for n, _ in expected]
        # Each once (the shell that runs the command reorders them).
        self.assertEqual(sorted(tuple(g) for g in got if g[0] in names), sorted(expected))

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


    # ---- aliases and forward files ----

    def alias_table(self, name, lines, owner, kind="texthash"):
        """An alias table of lines ("name value") owned by owner (root for
        None): texthash, or dbm built by aliasgen run as the owner."""
        directory = owner.pw_dir if owner else self.inst.root
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            for line in lines:
                key, _, value = line.partition(" ")
                f.write("%s%s %s\n" % (key, ":" if kind == "dbm" else "", value))
        os.chown(path, owner.pw_uid if owner else 0, owner.pw_gid if owner else 0)
        if kind == "dbm":
            r = self.inst.run_as(owner.pw_name if owner else "root",
                                 [os.path.join(self.inst.daemon_dir, "aliasgen"), "-c",
                                  self.inst.config_dir, "dbm:" + path], cwd=directory)
            self.assertEqual(r.returncode, 0, r.stderr)
        return kind + ":" + path

    def test_alias_rights_come_from_the_table_owner(self):
        import pwd
        out_dir = os.path.join(self.inst.root, "cmd-out")
        os.makedirs(out_dir)
        os.chmod(out_dir, 0o777)
        nobody = pwd.getpwnam("nobody")
        for kind, owner, expect_uid, expect_home in (
                ("texthash", None, nobody.pw_uid, ""), ("dbm", None, nobody.pw_uid, ""),
                ("texthash", self.user, self.user.pw_uid, self.user.pw_dir),
                ("dbm", self.user, self.user.pw_uid, self.user.pw_dir)):
            label = (kind, owner.pw_name if owner else "root")
            out = os.path.join(out_dir, "id-%s-%s" % label)
            table = self.alias_table("aliases-%s-%s" % label,
                                     ['run "|id -u > %s; echo $HOME >> %s"' % (out, out)], owner,
                                     kind)
            self.configure(alias_maps=table, default_privs="nobody")
            out_text, err = self.deliver(self.post(["run@" + MYHOSTNAME]))
            self.assertIn("final: status=0", out_text, (label, err))
            with open(out) as f:
                uid, home = (f.read().split("\n") + [""])[:2]
            self.assertEqual(int(uid), expect_uid, label)
            if expect_home:
                self.assertEqual(home, expect_home, label)
        self.configure(alias_maps="fail:aliases")
        self.peer.reports.clear()
        self.deliver(self.post(["run@" + MYHOSTNAME]))
        (r, status, reason), = self.reasons("defer")
        self.assertEqual((status, reason), ("4.3.0", "alias database unavailable"))

    def test_forward_file_checks_fall_through_to_the_mailbox(self):
        u = self.user
        fwd = os.path.join(u.pw_dir, ".forward")
        archive = os.path.join(u.pw_dir, "archive")
        target = os.path.join(u.pw_dir, "elsewhere")
        other = self.add_user("lco%d" % os.getpid())

        def as_user(path, text, mode=0o644):
            with open(path, "w") as f:
                f.write(text)
            os.chown(path, u.pw_uid, u.pw_gid)
            os.chmod(path, mode)

        cases = (
            ("world writable", lambda: as_user(fwd, archive + "\n", 0o666),
             "file %s is world writable" % fwd),
            ("a link", lambda: (as_user(target, archive + "\n"), os.symlink(target, fwd)),
             "file %s is not a regular file" % fwd),
            ("a directory", lambda: os.mkdir(fwd), "file %s is not a regular file" % fwd),
            ("another user's", lambda: (as_user(fwd, archive + "\n"),
                                        os.chown(fwd, other.pw_uid, other.pw_gid)),
             "file %s has bad owner uid %d" % (fwd, other.pw_uid)),
            ("only comments", lambda: as_user(fwd, "# nothing here\n"), None),
        )
        for label, make, warning in cases:
            make()
            try:
                out, err = self.deliver(self.post([u.pw_name + "@" + MYHOSTNAME]))
            finally:
                if os.path.isdir(fwd) and not os.path.islink(fwd):
                    os.rmdir(fwd)
                else:
                    os.unlink(fwd)
            self.assertIn("final: status=0", out, (label, err))
            if warning:
                self.assertIn(warning, err, label)
            self.assertFalse(os.path.exists(archive), label)
        self.assertEqual(self.mailbox().count("\nFrom alice@example.com  ") + 1, len(cases))

        # A good file, and the extension's own file read first.
        as_user(fwd, archive + "\n")
        as_user(fwd + "+x", archive + "-x\n")
        out, err = self.deliver(self.post([u.pw_name + "@" + MYHOSTNAME,
                                           u.pw_name + "+x@" + MYHOSTNAME]))
        self.assertIn("final: status=0", out, err)
        for path in (archive, archive + "-x"):
            with open(path) as f:
                self.assertEqual(f.read().count("\nFrom alice@example.com  ") + 1, 1, path)
            self.assertEqual(os.stat(path).st_uid, u.pw_uid)


    def test_alias_members_by_kind(self):
        """Each kind of member of an alias in a table the user owns, so that
        its files run with the user's rights and home."""
        u = self.user
        home = u.pw_dir

        def user_file(name, text="", mode=0o644):
            path = os.path.join(home, name)
            with open(path, "w") as f:
                f.write(text)
            os.chown(path, u.pw_uid, u.pw_gid)
            os.chmod(path, mode)
            return path

        config = ("5.3.5", "mail system configuration error")
        cases = {
            "t-file": (os.path.join(home, "file"), None),
            "t-maildir": (os.path.join(home, "box") + "/", None),
            "t-null": ("/dev/null", None),
            "t-exec": (user_file("exec", mode=0o755), (
                "5.7.1", "cannot append message to file %s/exec: file is executable" % home)),
            "t-home": ("~/homefile", None),
            "t-inclcmd": (":include:" + user_file("incl", "|/bin/true\n"),
                          ("5.7.1", "mail to command is restricted")),
            "t-relative": (":include:incl", config),
            "t-missing": (":include:" + os.path.join(home, "missing"), config),
            "t-writable": (":include:" + user_file("ww", "/dev/null\n", 0o666), config),
        }
        table = self.alias_table("aliases-kinds", ["%s %s" % (name, member) for name, (member, _)
                                                   in cases.items()], u)
        self.configure(alias_maps=table)
        out, err = self.deliver(self.post([name + "@" + MYHOSTNAME for name in cases]))
        self.assertIn("final: status=0", out, err)
        bounced = {r.split("@")[0]: (status, reason) for r, status, reason in self.reasons("bounce")}
        self.assertEqual(bounced, {name: want for name, (_, want) in cases.items() if want}, err)
        self.inst.wait_for_log(":include:incl uses a relative path")
        self.inst.wait_for_log(":include: file %s/ww is world writable" % home)
        for path in ("file", "homefile"):
            st = os.stat(os.path.join(home, path))
            self.assertEqual(st.st_uid, u.pw_uid, path)
            with open(os.path.join(home, path)) as f:
                self.assertIn("Subject: hi", f.read(), path)
        self.assertEqual(len(os.listdir(os.path.join(home, "box", "new"))), 1)

    def test_alias_loops_and_self_members(self):
        u = self.user.pw_name
        archive = os.path.join(self.inst.root, "archive")
        open(archive, "w").close()
        os.chmod(archive, 0o666)
        chain = ["a%d a%d" % (n, n + 1) for n in range(101)] + ["a101 " + u]
        table = self.alias_table("aliases-loop", chain + ["self %s, %s" % (u, archive),
                                                          "%s %s, %s" % (u, u, archive)], None)
        self.configure(alias_maps=table, default_privs="nobody")
        out, err = self.deliver(self.post(["a0@" + MYHOSTNAME]))
        (r, status, reason), = self.reasons("bounce")
        self.assertEqual(status, "5.4.6", (reason, err))
        self.assertRegex(reason, r"^alias database loop for a\d+$")
        # An alias that lists its own name: the name goes on to the mailbox.
        out, err = self.deliver(self.post([u + "@" + MYHOSTNAME]))
        self.assertIn("final: status=0", out, err)
        self.assertEqual(self.mailbox().count("Subject: hi"), 1, err)
        with open(archive) as f:
            self.assertEqual(f.read().count("Subject: hi"), 1)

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
