"""The local agent's expansions that end in new messages through the real
cleanup service: forward files and aliases naming remote addresses,
owner- aliases, extensions, probes and success notices. The first class
runs the agent stand-alone (local -S) with schedd_driver playing the
queue manager and a scripted notification peer; the second runs whole
rounds through schedd, the local agent and the real bounce service into
the users' maildirs."""

import os
import time
import unittest

from agent_driver import drive_agent
from mini_instance import MYHOSTNAME, MiniInstance
from notify_peer import NotifyPeer
from queue_file import record
from system_accounts import add_test_user, maildir_messages

MARK_DONE_STANDARD = 0x1 | 0x2
RECORD = 0x400
MTA_VERIFY = 0x100 | 0x2
NOTIFY_SUCCESS, NOTIFY_FAILURE = 2, 4


def write_user_file(user, name, text, mode=0o644):
    path = os.path.join(user.pw_dir, name)
    with open(path, "w") as f:
        f.write(text)
    os.chown(path, user.pw_uid, user.pw_gid)
    os.chmod(path, mode)
    return path


def write_alias_table(inst, name, lines):
    """A texthash alias table owned by root."""
    path = os.path.join(inst.root, name)
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    return "texthash:" + path


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class LocalForwardTest(unittest.TestCase):
    def setUp(self):
        self.inst = MiniInstance(self, services=("cleanup", "rewrited"),
                                 main_cf={"alias_maps": "", "biff": "no",
                                          "home_mailbox": "Maildir/",
                                          "recipient_delimiter": "+"})
        self.inst.start()
        self.peer = NotifyPeer(self.inst)
        self.addCleanup(self.peer.close)
        self.u1 = add_test_user(self, self.inst, "fwa%d" % os.getpid())

    def post(self, rcpts, sender="alice@example.com", envelope=(), headers=("Subject: hi",)):
        lines = ["T 1700000000 0", "S " + sender] + list(envelope) + ["R " + r for r in rcpts]
        lines += ["M"] + ["N " + h for h in headers] + ["N", "N body", "X", "E"]
        answer = self.inst.submit(lines)
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def deliver(self, qid, flags=MARK_DONE_STANDARD | RECORD, args=()):
        out, logs, _ = drive_agent(self.inst, "local", "local", qid, flags=flags,
                                   driver_args=list(args))
        return out, logs

    def new_messages(self, known):
        """The records of the queue files in incoming that are not among
        the known ids."""
        return {q: [(t, d) for _, t, _, d in self.inst.dump("incoming", q)]
                for q in self.inst.queue_ids("incoming") if q not in known}

    def trace_reasons(self):
        return [(a["recipient"], a["action"], a["reason"].replace("delivery via local: ", ""))
                for a in self.peer.of("trace")]

    def pad_content(self, qid, rcpt):
        """Rewrites the queue file as a writer with filters leaves it: the
        content split by a pointer record to its end and padding between.
        Returns the body lines the content holds."""
        pointer = lambda offset: record("p", "%15d" % offset)
        head = b"".join(record(t, d) for t, d in (
            ("C", "%15d %15d %15d" % (100, 0, 1)), ("T", "1700000000 0"),
            ("S", "alice@example.com"), ("R", rcpt), ("M", ""), ("N", "Subject: padded"),
            ("w", " " * 20)))
        tail = record("X") + record("E")
        head_len = len(head) + len(pointer(0))
        moved = record("N") + record("N", "moved body") + record("L", "cont") + record(
            "N", "inued") + pointer(head_len)
        path = self.inst.queue_file("incoming", qid)
        with open(path, "r+b") as f:
            f.truncate(0)
            f.write(head + pointer(head_len + len(tail)) + tail + moved)
        return ["moved body", "continued"]

    def test_forward_file_to_remote_addresses(self):
        """Two remote addresses in a forward file travel in one new message,
        from a plain queue file and from a padded one."""
        write_user_file(self.u1, ".forward", "bob@example.net, carol@example.net\n")
        rcpt = "%s@%s" % (self.u1.pw_name, MYHOSTNAME.upper())
        orcpt = "rfc822;" + rcpt
        for padded in (False, True):
            qid = self.post([rcpt])
            body = self.pad_content(qid, rcpt) if padded else ["body"]
            known = self.inst.queue_ids("incoming")
            out, logs = self.deliver(qid, args=["-N", str(NOTIFY_FAILURE), "-D", orcpt])
            self.assertIn("final: status=0", out, logs)
            (new_id, recs), = self.new_messages(known).items()
            envelope = recs[:recs.index(("M", ""))]
            # Request attributes only when non-empty: no SASL, no envelope id.
            self.assertEqual([r for r in envelope if r[0] in "SORA" and
                              not r[1].startswith("create_time=")], [
                ("S", "alice@example.com"),
                ("A", "log_client_name=localhost"), ("A", "log_client_address=127.0.0.1"),
                ("A", "log_protocol_name=ESMTP"), ("A", "log_helo_name=client.example"),
                ("A", "log_ident=" + qid), ("A", "rewrite_context=remote"),
                ("A", "notify_flags=%d" % NOTIFY_FAILURE), ("A", "dsn_orig_rcpt=" + orcpt),
                ("O", rcpt), ("R", "bob@example.net"),
                ("A", "notify_flags=%d" % NOTIFY_FAILURE), ("A", "dsn_orig_rcpt=" + orcpt),
                ("O", rcpt), ("R", "carol@example.net")], padded)
            content = recs[recs.index(("M", "")) + 1:]
            self.assertEqual(content[0], ("N", "Received: by %s (Vantrel)" % MYHOSTNAME))
            self.assertRegex(content[1][1], r"^\\x09id %s; \w{3}, \d+ \w{3} \d{4} " % new_id)
            self.assertEqual(content[2], ("N", "Delivered-To: " + rcpt.lower()))
            self.assertIn(("N", "Subject: padded" if padded else "Subject: hi"), content)
            text = "".join(d + ("\n" if t == "N" else "") for t, d in
                           content[content.index(("N", "")) + 1:content.index(("X", ""))])
            self.assertEqual(text.splitlines(), body, padded)
            self.assertEqual(content[-2:], [("X", ""), ("E", "")])
            # Reported relayed once, and marked done.
            self.assertEqual(self.trace_reasons()[-1],
                             (rcpt, "relayed", "forwarded as " + new_id))
            self.inst.wait_for_log("status=sent (forwarded as %s)" % new_id)
            self.assertNotIn("R", [r[1] for r in self.inst.dump("incoming", qid)])
        self.assertEqual(len(self.trace_reasons()), 2)
        self.assertEqual(self.peer.of("bounce") + self.peer.of("defer"), [])

    def test_failed_forwarding_leaves_the_recipient_open(self):
        """A cleanup service that refuses the new message, and content that
        does not end where the extracted section begins (the queue file is
        set aside): nothing is reported, the recipient stays to do."""
        write_user_file(self.u1, ".forward", "bob@example.net\n")
        rcpt = self.u1.pw_name + "@" + MYHOSTNAME

        def damage(qid):
            path = self.inst.queue_file("incoming", qid)
            with open(path, "r+b") as f:
                f.truncate(0)
                f.write(b"".join(record(t, d) for t, d in (
                    ("C", "%15d %15d %15d" % (100, 0, 1)), ("T", "1700000000 0"),
                    ("S", "alice@example.com"), ("R", rcpt), ("M", ""), ("N", "Subject: x"),
                    ("N", ""), ("N", "body"), ("E", ""))))

        for label, settings, prepare, warning in (
                # Address mapping runs only for the forwarded message.
                ("refused", {"canonical_maps": "fail:canonical"}, None,
                 "canonical_maps map lookup problem"),
                ("damaged", {"canonical_maps": None}, damage,
                 "bad record type: %d in message content" % ord("E"))):
            self.inst.write_main_cf(**settings)
            self.peer.reports.clear()
            qid = self.post([rcpt])
            if prepare:
                prepare(qid)
            known = self.inst.queue_ids("incoming")
            out, logs = self.deliver(qid)
            self.assertRegex(out, r"final: status=[1-9]", (label, logs))
            self.inst.wait_for_log(warning)
            self.assertEqual(self.peer.reports, [], label)
            self.assertIn("R", [r[1] for r in self.inst.dump("incoming", qid)], label)
            self.assertEqual(self.new_messages(known), {}, label)
        mode = os.stat(self.inst.queue_file("incoming", qid)).st_mode & 0o777
        self.assertEqual(mode, 0o400)

    def test_owner_alias_makes_a_message_from_the_owner(self):
        u = self.u1.pw_name
        self.inst.write_main_cf(alias_maps=write_alias_table(
            self.inst, "aliases", ["mlist bob@example.net, carol@example.net",
                                   "owner-mlist " + u]))
        rcpt = "mlist@" + MYHOSTNAME
        qid = self.post([rcpt], envelope=["A envelope_id=ENV1", "A ret_flags=1"])
        out, logs = self.deliver(qid, args=["-D", "rfc822;" + rcpt, "-C", "envelope_id=ENV1"])
        self.assertIn("final: status=0", out, logs)
        (new_id, recs), = self.new_messages([qid]).items()
        envelope = recs[:recs.index(("M", ""))]
        self.assertIn(("S", "owner-mlist@" + MYHOSTNAME), envelope)
        self.assertEqual([r for r in envelope if r[0] == "R"],
                         [("R", "bob@example.net"), ("R", "carol@example.net")])
        for name in ("envelope_id=", "ret_flags=", "dsn_orig_rcpt="):
            self.assertEqual([r for r in envelope if r[1].startswith(name)], [], name)
        # The original recipients are gone: cleanup names each new one.
        self.assertEqual([r for r in envelope if r[0] == "O"],
                         [("O", "bob@example.net"), ("O", "carol@example.net")])

    def test_probes_and_success_notices_stop_at_the_expansion(self):
        u = self.u1.pw_name
        self.inst.write_main_cf(alias_maps=write_alias_table(
            self.inst, "aliases", ["mlist %s, bob@example.net" % u]))
        write_user_file(self.u1, ".forward", "carol@example.net\n")
        qid = self.post(["mlist@" + MYHOSTNAME, u + "@" + MYHOSTNAME])
        self.deliver(qid, flags=MTA_VERIFY)
        self.assertEqual(sorted(a["reason"].replace("delivery via local: ", "")
                                for a in self.peer.of("verify")),
                         ["aliased to %s, bob@example.net" % u,
                          "forward via file: %s/.forward" % self.u1.pw_dir])
        self.assertEqual(self.new_messages([qid]), {})
        # NOTIFY=SUCCESS to the alias: one record for the alias, none for
        # its members, which are delivered and forwarded without one.
        self.peer.reports.clear()
        qid = self.post(["mlist@" + MYHOSTNAME])
        known = self.inst.queue_ids("incoming")
        out, logs = self.deliver(qid, flags=MARK_DONE_STANDARD, args=["-N", str(NOTIFY_SUCCESS)])
        self.assertIn("final: status=0", out, logs)
        self.assertEqual(self.trace_reasons(), [("mlist@" + MYHOSTNAME, "expanded",
                                                 "alias expanded")])
        (new_id, recs), = self.new_messages(known).items()
        self.assertEqual(sorted(d for t, d in recs if t == "R"),
                         ["bob@example.net", "carol@example.net"])

    def test_extensions_choose_aliases_and_forward_files(self):
        u = self.u1.pw_name
        self.inst.write_main_cf(
            propagate_unmatched_extensions="alias", alias_maps=write_alias_table(
                self.inst, "aliases", ["%s+y carol@example.net" % u, "%s bob@example.net" % u]))
        qid = self.post(["%s+x@%s" % (u, MYHOSTNAME), "%s+y@%s" % (u, MYHOSTNAME)])
        out, logs = self.deliver(qid)
        self.assertIn("final: status=0", out, logs)
        rcpts = sorted(d for recs in self.new_messages([qid]).values() for t, d in recs if t == "R")
        # u1+x has no alias of its own: u1's, with +x propagated; u1+y's
        # own alias matched the extension.
        self.assertEqual(rcpts, ["bob+x@example.net", "carol@example.net"])
        # A forward file for an extension with blanks and a semicolon.
        self.inst.write_main_cf(alias_maps="")
        archive = os.path.join(self.u1.pw_dir, "abc")
        write_user_file(self.u1, ".forward+a_b_c", archive + "\n")
        qid = self.post(["%s+a b;c@%s" % (u, MYHOSTNAME)])
        out, logs = self.deliver(qid)
        self.assertIn("final: status=0", out, logs)
        self.assertTrue(os.path.exists(archive), logs)
        with open(archive) as f:
            self.assertIn("Subject: hi", f.read())


BOUNCE_LINES = "".join("%s unix - - n - 0 bounce\n" % n for n in ("bounce", "defer", "trace"))


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class LocalRoundsTest(unittest.TestCase):
    """Forwarded messages go round through schedd and the local agent again;
    notices come from the real bounce service."""

    def setUp(self):
        self.inst = MiniInstance(self, services=("cleanup", "rewrited", "schedd", "local"),
                                 main_cf={"home_mailbox": "Maildir/", "alias_maps": "",
                                          "biff": "no"},
                                 master_cf=BOUNCE_LINES)
        pid = os.getpid()
        self.users = [add_test_user(self, self.inst, "fr%d%d" % (n, pid)) for n in (1, 2, 3)]
        self.inst.start()

    def addr(self, user):
        return "%s@%s" % (user.pw_name, MYHOSTNAME)

    def post(self, rcpt, sender):
        lines = ["T %d 0" % int(time.time()), "S " + sender, "R " + rcpt, "M",
                 "N Subject: round", "N From: " + sender, "N", "N body", "X", "E"]
        answer = self.inst.submit(lines)
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def wait_quiet(self, removed):
        """Waits until removed queue files are gone and the queues are empty."""
        self.inst.wait_for_log(": removed", timeout=60, count=removed)
        deadline = time.time() + 30
        while any(self.inst.queue_ids(q) for q in ("incoming", "active", "deferred")):
            self.assertLess(time.time(), deadline, "queues do not drain")
            time.sleep(0.1)

    def messages(self, user):
        return maildir_messages(user.pw_dir)

    def test_mutual_forward_files_bounce_once(self):
        u1, u2, u3 = self.users
        write_user_file(u1, ".forward", self.addr(u2) + "\n")
        write_user_file(u2, ".forward", self.addr(u1) + "\n")
        self.post(self.addr(u1), self.addr(u3))
        # The message, the copy forwarded to u2 (whose forward file leads
        # back to u1, who is among its Delivered-To: values), the notice.
        self.wait_quiet(removed=3)
        notice, = self.messages(u3)
        self.assertIn("mail forwarding loop for " + self.addr(u1), notice)
        self.assertEqual(self.messages(u1) + self.messages(u2), [])

    def test_list_member_forwarding_to_another_member(self):
        u1, u2, u3 = self.users
        self.inst.write_main_cf(alias_maps=write_alias_table(
            self.inst, "aliases", ["mlist %s, %s" % (u2.pw_name, u3.pw_name)]))
        write_user_file(u3, ".forward", self.addr(u2) + "\n")
        self.post("mlist@" + MYHOSTNAME, self.addr(u1))
        # u2 gets the list's copy, and a second one that u3's forward file
        # sends as a new message (a forward file's addresses always go out
        # that way); nothing stays with u3.
        self.wait_quiet(removed=2)
        received = sorted(m.count("Received: by %s (Vantrel)" % MYHOSTNAME)
                          for m in self.messages(u2))
        self.assertEqual(len(received), 2)
        self.assertEqual(received[1] - received[0], 1)
        self.assertEqual(self.messages(u1) + self.messages(u3), [])

    def test_owner_gets_the_notices_of_failing_members(self):
        u1, u2, u3 = self.users
        self.inst.write_main_cf(alias_maps=write_alias_table(
            self.inst, "aliases", ["mlist %s, nosuchuser, /nonexistent/file" % u2.pw_name,
                                   "owner-mlist " + u3.pw_name]))
        self.post("mlist@" + MYHOSTNAME, self.addr(u1))
        # The message, the one forwarded to the members, two notices.
        self.wait_quiet(removed=4)
        message, = self.messages(u2)
        self.assertIn("Return-Path: <owner-mlist@%s>" % MYHOSTNAME, message)
        notices = self.messages(u3)
        self.assertEqual(len(notices), 2)
        joined = "\n".join(notices)
        self.assertIn("nosuchuser", joined)
        self.assertIn("/nonexistent/file", joined)
        self.assertEqual(self.messages(u1), [])


if __name__ == "__main__":
    unittest.main()
