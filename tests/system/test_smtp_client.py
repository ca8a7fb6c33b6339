"""The SMTP and LMTP client, run stand-alone (smtp -S, lmtp -S) on queue
files the cleanup service wrote, with schedd_driver playing the queue
manager and the real bounce service writing the bounce and defer logs.
Everything happens in the instance's own network namespace: DnsPeer
answers for the test zones, scripted servers (tests/support/smtp_peer.py)
listen on 127.0.0.2-9:25."""

import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from dns_peer import DnsPeer, network_namespace  # noqa: E402
from mail_instance import clean_environment, wait_until  # noqa: E402
from mini_instance import MYHOSTNAME, MiniInstance  # noqa: E402
from smtp_peer import CLOSE, STALL, SmtpPeer  # noqa: E402

FLAGS = 0x1 | 0x2  # mark done, standard

RECORDS = [
    # Loop detection: this host (127.0.0.1) as the backup MX.
    "mx-host=loop.test,mx1.loop.test,10",
    "mx-host=loop.test,self.loop.test,20",
    "mx-host=loop.test,mx3.loop.test,30",
    "host-record=mx1.loop.test,127.0.0.2",
    "host-record=self.loop.test,127.0.0.1",
    "host-record=mx3.loop.test,127.0.0.3",
    "mx-host=noprimary.test,gone.noprimary.test,10",
    "mx-host=noprimary.test,self.loop.test,20",
    "mx-host=selfbest.test,self.loop.test,10",
    "mx-host=selfbest.test,mx3.loop.test,20",
    # Address lookups that fail softly, then hard.
    "mx-host=sfnx.test,broken.invalid,10",
    "mx-host=sfnx.test,nx.test,20",
    # Two MX hosts.
    "mx-host=two.test,mx1.two.test,10",
    "mx-host=two.test,mx2.two.test,20",
    "host-record=mx1.two.test,127.0.0.2",
    "host-record=mx2.two.test,127.0.0.3",
    "host-record=one.test,127.0.0.2",
] + ["mx-host=seven.test,h%d.seven.test,10" % n for n in range(2, 9)] + [
    # The same servers, the first preferred over the others.
    "mx-host=limit.test,h%d.seven.test,%d" % (n, 5 if n == 2 else 10) for n in range(2, 9)] + [
    "host-record=h%d.seven.test,127.0.0.%d" % (n, n) for n in range(2, 9)]

SETTINGS = {"inet_interfaces": "127.0.0.1", "hash_queue_names": "flush", "alias_maps": "",
            "smtp_helo_timeout": "10s", "smtp_connect_timeout": "5s"}


def read_log(path):
    """The entries of a bounce or defer log: one dict per recipient."""
    if not os.path.exists(path):
        return []
    entries = []
    with open(path) as f:
        for block in f.read().split("\n\n"):
            fields = dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
            if fields:
                entries.append(fields)
    return entries


class ClientTest(unittest.TestCase):
    """One instance with the real cleanup and bounce services; deliver()
    runs one request through the client."""

    services = ("cleanup", "rewrited", "bounce")

    def setUp(self):
        self.inst = MiniInstance(self, services=self.services, main_cf=dict(SETTINGS))
        self.dns = DnsPeer(self.inst, RECORDS, servfail=["broken.invalid"], local=["test"],
                           options="timeout:1 attempts:1")
        self.inst.start()
        self.dns.start()
        self.netns = self.inst.network_namespace()

    def configure(self, **settings):
        merged = dict(SETTINGS)
        merged.update(settings)
        self.inst.write_main_cf(**merged)

    def peer(self, host, **kwargs):
        peer = SmtpPeer((host, 25), netns=self.netns, **kwargs)
        self.addCleanup(peer.close)
        return peer

    def post(self, rcpts, body=("body",), headers=("Subject: hi",)):
        lines = ["T 1700000000 0", "S alice@example.com"] + ["R " + r for r in rcpts]
        lines += ["M"] + ["N " + h for h in headers] + ["N"] + ["N " + b for b in body]
        lines += ["X", "E"]
        answer = self.inst.submit(lines)
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def deliver(self, queue_id, nexthop, program="smtp", flags=FLAGS, sender=None, addresses=None,
                args=()):
        """One request for every recipient of the message (sender and
        recipient addresses replaced when given, more driver options in
        args); the driver's output and the log text since the request."""
        records = self.inst.dump("incoming", queue_id)
        types = [r[1] for r in records]
        data_offset = records[types.index("M") + 1][0]
        data_size = int(records[types.index("C")][3].split()[0])
        rcpts = ["%d:%s" % (r[0], r[3]) for r in records if r[1] == "R"]
        if addresses is not None:
            rcpts = ["%s:%s" % (r.split(":", 1)[0], a) for r, a in zip(rcpts, addresses)]
        path = os.path.join(self.inst.root, "agent-%d.sock" % threading.get_ident())
        if os.path.exists(path):
            os.unlink(path)
        lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        lsock.bind(path)
        lsock.listen(1)
        lsock.settimeout(60)
        driver = subprocess.Popen(
            [self.inst.tool("schedd_driver"), "-q", "incoming", "-o", str(data_offset),
             "-z", str(data_size), "-f", str(flags), "-h", nexthop] +
            (["-s", sender] if sender is not None else []) + list(args) + [path, queue_id] + rcpts,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        conn, _ = lsock.accept()
        conn.settimeout(None)
        start = len(self.inst.log.texts())
        env = clean_environment()
        env["MAIL_CONFIG"] = self.inst.config_dir
        binary = os.path.join(self.inst.daemon_dir, program)
        if not os.path.exists(binary):
            os.symlink(os.path.realpath(os.path.join(self.inst.daemon_dir, "smtp")), binary)
        argv = ["nsenter", "--net=" + self.netns, "--mount=/proc/%d/ns/mnt" % self.inst.proc.pid,
                "--", binary, "-S", "-n", program]
        agent = subprocess.run(argv, stdin=conn, stdout=conn, stderr=subprocess.PIPE, text=True,
                               cwd=self.inst.queue_dir, env=env, timeout=120)
        conn.close()
        lsock.close()
        out, _ = driver.communicate(timeout=60)
        # The agent's lines were queued on the log socket before it ended:
        # once a marker sent now arrives, every one of them is in.
        self.marks = getattr(self, "marks", 0) + 1
        marker = "test: end of request %d" % self.marks
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(("<22>" + marker).encode(), self.inst.log.path)
        self.inst.wait_for_log(marker.split(": ", 1)[1], start=start)
        self.agent = agent
        return out, "\n".join(self.inst.log.texts()[start:])

    def table(self, name, text):
        """A lookup table file in the configuration directory; its path."""
        path = os.path.join(self.inst.config_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        return path

    def outcomes(self, queue, queue_id):
        return [(e.get("recipient"), e.get("status"), e.get("reason"))
                for e in read_log(self.inst.path(queue, queue_id))]

    def remaining(self, queue_id):
        """Recipients not yet marked done in the queue file."""
        return [r[3] for r in self.inst.dump("incoming", queue_id) if r[1] == "R"]


class EntryAndTls(ClientTest):

    def test_unknown_process_name_stops_at_the_first_request(self):
        qid = self.post(["u@one.test"])
        out, logs = self.deliver(qid, "one.test", program="foo")
        self.assertIn("final: (eof)", out)
        self.assertIn('unexpected process name "foo" - specify "smtp" or "lmtp"', logs)
        self.assertEqual(self.remaining(qid), ["u@one.test"])

    def test_start_up_stops(self):
        qid = self.post(["u@one.test"])
        for settings, text in [
                ({"smtp_sasl_auth_enable": "yes"},
                 "specify a password table via the `smtp_sasl_password_maps' configuration "
                 "parameter"),
                ({"smtp_address_preference": "ipv5"}, "bad smtp_address_preference value: ipv5"),
                ({"smtp_host_lookup": "dns, nis"}, "nis")]:
            # Overrides stay in force until changed: each case sets all three.
            merged = {"smtp_sasl_auth_enable": "no", "smtp_address_preference": "any",
                      "smtp_host_lookup": "dns"}
            merged.update(settings)
            self.configure(**merged)
            out, logs = self.deliver(qid, "one.test")
            self.assertIn("initial: (eof)", out, settings)
            self.assertIn("fatal: ", logs, settings)
            self.assertIn(text, logs, settings)
        self.assertEqual(self.remaining(qid), ["u@one.test"])

    def test_tls_levels(self):
        server = self.peer("127.0.0.2")
        qid = self.post(["u@one.test"])
        self.configure(smtp_tls_security_level="Encrypt")
        out, logs = self.deliver(qid, "one.test")
        self.assertIn('Invalid TLS level "Encrypt"', logs)
        self.assertIn("initial: (eof)", out)

        self.configure(smtp_tls_security_level="encrypt")
        out, logs = self.deliver(qid, "one.test")
        # A deferral leaves the recipient in the queue: status -1.
        self.assertIn("final: status=-1", out)
        self.assertEqual(logs.count("TLS has been selected, but TLS support is not compiled in"),
                         1, logs)
        self.assertEqual(self.outcomes("defer", qid), [
            ("u@one.test", "4.7.4", "TLS is required by smtp_tls_security_level = encrypt, "
             "but TLS support is not compiled in")])
        self.assertEqual(server.sessions, [])
        self.assertIn("dsn=4.7.4", out)  # the hop status

        self.configure(smtp_tls_security_level="may")
        out, logs = self.deliver(qid, "one.test")
        self.assertIn("final: status=0", out)
        self.assertIn("status=sent", logs)
        self.assertEqual(len(server.messages), 1)
        self.assertEqual(self.remaining(qid), [])


class Destinations(ClientTest):

    def test_backup_mx_tries_only_the_preferred_hosts(self):
        mx1 = self.peer("127.0.0.2")
        mx3 = self.peer("127.0.0.3")
        qid = self.post(["u@loop.test"])
        out, logs = self.deliver(qid, "loop.test")
        self.assertIn("status=sent", logs)
        self.assertEqual(len(mx1.messages), 1)
        self.assertEqual(mx3.sessions, [])

    def test_loops_and_missing_primaries(self):
        mx3 = self.peer("127.0.0.3")
        cases = [
            ("noprimary.test", "4.4.4", "unable to find primary relay for noprimary.test"),
            ("selfbest.test", "5.4.6", "mail for selfbest.test loops back to myself"),
            ("[127.0.0.1]", "5.4.6", "mail for 127.0.0.1 loops back to myself"),
        ]
        for nexthop, status, reason in cases:
            qid = self.post(["u@x.test"])
            out, logs = self.deliver(qid, nexthop)
            queue = "defer" if status[0] == "4" else "bounce"
            self.assertEqual(self.outcomes(queue, qid), [("u@x.test", status, reason)], nexthop)
        self.assertEqual(mx3.sessions, [])

    def test_loop_passed_to_best_mx_transport(self):
        self.configure(best_mx_transport="local")
        # A scripted agent on private/local takes the request.
        from attr_peer import AttrReader, encode_attrs, listen_unix
        got = []

        def serve(conn):
            with conn:
                conn.sendall(b"status\x000\x00\x00")
                reader = AttrReader(conn)
                got.append((reader.read(), reader.read()))
                conn.sendall(encode_attrs(
                    ("status", "2.0.0"), ("diag_type", ""), ("diag_text", ""), ("mta_type", ""),
                    ("mta_mname", ""), ("action", ""), ("reason", "passed"), ("status", "0")))
        sock = listen_unix(self.inst.path("private", "local"), 5, serve)
        self.addCleanup(sock.close)
        qid = self.post(["u@selfbest.test"])
        out, logs = self.deliver(qid, "selfbest.test")
        self.assertIn("final: status=0", out)
        self.assertEqual(len(got), 1)
        self.assertEqual(self.outcomes("bounce", qid), [])

    def test_soft_address_failure_is_never_made_hard(self):
        qid = self.post(["u@sfnx.test"])
        out, logs = self.deliver(qid, "sfnx.test")
        (rcpt, status, reason), = self.outcomes("defer", qid)
        self.assertEqual(status, "4.4.4", reason)
        self.assertIn("no MX host for sfnx.test has a valid address record", logs)

    def test_bad_next_hops_defer_and_the_process_lives_on(self):
        for nexthop, text in [("[x", "in server description: [x"),
                              ("h.test:99999", "bad network port in destination: h.test:99999"),
                              ("h.test:nosuch", "unknown service: nosuch/tcp")]:
            qid = self.post(["u@h.test"])
            out, logs = self.deliver(qid, nexthop)
            self.assertIn("final: status=-1", out, logs)
            self.assertEqual(self.agent.returncode, 0, logs)
            (rcpt, status, reason), = self.outcomes("defer", qid)
            self.assertEqual(status, "4.3.5", nexthop)
            self.assertIn(text, reason)
            self.assertIn("warning: ", logs)


class Connections(ClientTest):

    def test_address_and_session_limits(self):
        peers = [self.peer("127.0.0.%d" % n, script={"greeting": "421 4.3.2 busy"})
                 for n in range(2, 9)]
        qid = self.post(["u@seven.test"])
        self.deliver(qid, "seven.test")
        self.assertEqual(sum(1 for p in peers if p.sessions), 5)
        (rcpt, status, reason), = self.outcomes("defer", qid)
        self.assertEqual(status, "4.3.2")
        self.assertIn("refused to talk to me: 421 4.3.2 busy", reason)
        for p in peers:
            p.close()

        # Handshakes that succeed but whose servers defer count against the
        # session limit; the 421 greeting of the first does not.
        scripts = [{"greeting": "421 4.3.2 busy"}] + [{"MAIL": "451 4.3.0 try later"}] * 6
        peers = [self.peer("127.0.0.%d" % n, script=s) for n, s in zip(range(2, 9), scripts)]
        qid = self.post(["u@limit.test"])
        self.deliver(qid, "limit.test")
        self.assertTrue(peers[0].sessions)
        self.assertEqual(sum(1 for p in peers[1:] if p.sessions), 2)
        (rcpt, status, reason), = self.outcomes("defer", qid)
        self.assertIn("said: 451 4.3.0 try later (in reply to MAIL FROM command)", reason)

    def test_fallback_relay_and_relayhost_hard_failures_defer(self):
        # The next hop refuses connections; the fallback relay does not
        # exist: a hard status with recipients left is a configuration
        # problem, and the mail waits.
        self.configure(smtp_fallback_relay="nosuch.test")
        qid = self.post(["u@one.test"])
        out, logs = self.deliver(qid, "one.test")
        self.assertEqual(self.outcomes("bounce", qid), [], logs)
        (rcpt, status, reason), = self.outcomes("defer", qid)
        self.assertEqual(status, "4.3.5")
        self.assertIn("nosuch.test", reason)
        self.assertIn("smtp_fallback_relay configuration problem", logs)

        self.configure(relayhost="nosuch.test", smtp_fallback_relay="")
        qid = self.post(["u@one.test"])
        out, logs = self.deliver(qid, "nosuch.test")
        (rcpt, status, reason), = self.outcomes("defer", qid)
        self.assertEqual(status, "4.3.5")
        self.assertIn("relayhost configuration problem", logs)

    def test_refused_then_next_address(self):
        server = self.peer("127.0.0.3")
        self.configure(smtp_randomize_addresses="no")
        qid = self.post(["u@two.test"])
        out, logs = self.deliver(qid, "two.test")
        self.assertIn("connect to mx1.two.test[127.0.0.2]:25: Connection refused", logs)
        self.assertIn("status=sent", logs)
        self.assertEqual(len(server.messages), 1)

        qid = self.post(["u@one.test"])
        self.deliver(qid, "one.test")
        (rcpt, status, reason), = self.outcomes("defer", qid)
        self.assertEqual((status, reason),
                         ("4.4.1", "connect to one.test[127.0.0.2]:25: Connection refused"))

    def test_connect_timeout_on_a_full_accept_queue(self):
        peer = self.peer("127.0.0.2", accept=False)
        fillers = []
        for _ in range(3):
            with network_namespace(self.netns):
                s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.2", 25))
            fillers.append(s)
            self.addCleanup(s.close)
        self.configure(smtp_connect_timeout="2s")
        qid = self.post(["u@one.test"])
        self.deliver(qid, "one.test")
        (rcpt, status, reason), = self.outcomes("defer", qid)
        self.assertEqual(status, "4.4.1")
        self.assertRegex(reason, r"connect to one\.test\[127\.0\.0\.2\]:25: Connection timed out")
        del peer

    def test_greeting_timeout_and_lost_connection(self):
        self.configure(smtp_helo_timeout="2s")
        for greeting, text in [(STALL, "conversation with %s timed out while"),
                               (CLOSE, "lost connection with %s while")]:
            peer = self.peer("127.0.0.2", script={"greeting": greeting})
            qid = self.post(["u@one.test"])
            self.deliver(qid, "one.test")
            (rcpt, status, reason), = self.outcomes("defer", qid)
            self.assertEqual((status, reason), (
                "4.4.2", text % "one.test[127.0.0.2]" + " receiving the initial server greeting"))
            peer.close()


class Handshakes(ClientTest):

    def test_ehlo_refusals(self):
        # EHLO refused: HELO follows, except after 421, a site failure.
        for ehlo, commands, delivered in [("502 5.5.2 no", ["EHLO", "HELO", "MAIL"], True),
                                          ("421 4.3.2 closing", ["EHLO"], False)]:
            peer = self.peer("127.0.0.2", script={"EHLO": ehlo})
            qid = self.post(["u@one.test"])
            self.deliver(qid, "one.test")
            self.assertEqual(peer.commands(0)[:len(commands)], commands, ehlo)
            self.assertEqual(bool(peer.messages), delivered, ehlo)
            if not delivered:
                self.assertEqual(self.outcomes("defer", qid)[0][1], "4.3.2")
                self.assertNotIn("HELO", peer.commands(0))
            peer.close()

    def test_masked_greeting_enables_the_workarounds(self):
        # The driver gives every request the arrival time "now".
        self.configure(smtp_pix_workaround_delay_time="1s", smtp_pix_workaround_threshold_time="0s")
        peer = self.peer("127.0.0.2", script={"greeting": "220 ***"})
        qid = self.post(["u@one.test"])
        out, logs = self.deliver(qid, "one.test")
        self.assertIn("final: status=0", out, logs)
        self.assertRegex(logs, r"\w+: enabling PIX workarounds: disable_esmtp,delay_dotcrlf for "
                         r"one\.test\[127\.0\.0\.2\]:25")
        self.assertEqual(peer.commands(0)[:2], ["HELO", "MAIL"])
        # The old message's final dot goes out on its own, after a pause.
        self.assertIn(b".\r\n", peer.reads[0])

    def test_server_with_this_hosts_name(self):
        # The only server is a best-preference one: the loop is hard.
        self.peer("127.0.0.2", script={"EHLO": "250-mail.example.test\n250 8BITMIME"})
        qid = self.post(["u@one.test"])
        out, logs = self.deliver(qid, "one.test")
        self.assertIn("replied to HELO/EHLO with my own hostname mail.example.test", logs)
        self.assertEqual(self.outcomes("bounce", qid),
                         [("u@one.test", "5.4.6", "mail for one.test loops back to myself")])

    def test_5xx_greeting_is_soft_and_the_next_server_gets_the_mail(self):
        self.configure(smtp_randomize_addresses="no")
        mx1 = self.peer("127.0.0.2", script={"greeting": "554 5.3.2 not now"})
        mx2 = self.peer("127.0.0.3")
        qid = self.post(["u@two.test"])
        out, logs = self.deliver(qid, "two.test")
        self.assertIn("refused to talk to me: 554 5.3.2 not now", logs)
        self.assertEqual(self.outcomes("bounce", qid), [])
        self.assertEqual(len(mx2.messages), 1)
        self.assertEqual(mx1.commands(0), ["QUIT"])


class Transactions(ClientTest):

    def test_recipient_replies_and_the_next_server(self):
        mx1 = self.peer("127.0.0.2", script={
            "RCPT": ["250 2.1.5 Ok", "451 4.2.0 later", "550 5.1.1 no such user"]})
        mx2 = self.peer("127.0.0.3", script={"RCPT": "451 4.2.0 still later"})
        self.configure(smtp_randomize_addresses="no")
        qid = self.post(["a@two.test", "b@two.test", "c@two.test"])
        out, logs = self.deliver(qid, "two.test")
        self.assertIn("final: status=-1", out)
        self.assertRegex(logs, r"to=<a@two\.test>.*status=sent")
        self.assertEqual(self.outcomes("bounce", qid), [
            ("c@two.test", "5.1.1", "host mx1.two.test[127.0.0.2] said: 550 5.1.1 no such user "
             "(in reply to RCPT TO command)")])
        self.assertEqual(self.outcomes("defer", qid), [
            ("b@two.test", "4.2.0", "host mx2.two.test[127.0.0.3] said: 451 4.2.0 still later "
             "(in reply to RCPT TO command)")])
        self.assertEqual([l for l in mx2.sessions[0] if l.startswith("RCPT")],
                         ["RCPT TO:<b@two.test>"])
        self.assertEqual(self.remaining(qid), ["b@two.test"])

    def test_transaction_failures(self):
        cases = [
            ({".": "452 4.3.1 insufficient storage"}, "defer", "4.3.1",
             "said: 452 4.3.1 insufficient storage (in reply to end of DATA command)"),
            ({"MAIL": "354 go ahead"}, "bounce", "5.5.0",
             "Protocol error: host one.test[127.0.0.2] said: 354 go ahead (in reply to MAIL "
             "FROM command)"),
        ]
        for script, queue, status, text in cases:
            peer = self.peer("127.0.0.2", script=script)
            qid = self.post(["a@one.test", "b@one.test"])
            self.deliver(qid, "one.test")
            found = self.outcomes(queue, qid)
            self.assertEqual([(r, s) for r, s, _ in found],
                             [("a@one.test", status), ("b@one.test", status)], script)
            self.assertIn(text, found[0][2])
            peer.close()

    def test_quit_dropped_after_the_message(self):
        peer = self.peer("127.0.0.2", script={"QUIT": CLOSE})
        qid = self.post(["a@one.test"], body=(".leading dot", "x" * 2500))
        out, logs = self.deliver(qid, "one.test")
        self.assertIn("final: status=0", out)
        self.assertIn("status=sent", logs)
        lines = peer.messages[0].split("\n")
        self.assertIn("..leading dot", lines)
        self.assertIn("x" * 998, lines)
        self.assertIn(" " + "x" * 997, lines)
        self.assertIn(" " + "x" * 505, lines)



def read_commands(chunk):
    """The command words in the bytes of one read."""
    return [line.split(b" ", 1)[0].split(b":", 1)[0].decode().upper()
            for line in chunk.split(b"\r\n") if line]


class Pipelining(ClientTest):

    def test_commands_per_read_with_and_without_pipelining(self):
        for ehlo, mail_read in [
                (None, ["MAIL", "RCPT", "RCPT", "RCPT", "DATA"]),
                ("250-peer.test\n250 8BITMIME", ["MAIL"])]:
            peer = self.peer("127.0.0.2", script={"EHLO": ehlo} if ehlo else None)
            qid = self.post(["a@one.test", "b@one.test", "c@one.test"], body=("x",))
            out, logs = self.deliver(qid, "one.test")
            self.assertIn("final: status=0", out)
            reads = [read_commands(chunk) for chunk in peer.reads[0]]
            self.assertIn(mail_read, reads, ehlo)
            if ehlo is None:
                # The content, "." and QUIT in one go: no wait for a reply.
                self.assertEqual(reads[-1][-2:], [".", "QUIT"])
            else:
                for words in reads:
                    if words[0] != "X" and words[-1] != ".":
                        self.assertEqual(len(words), 1, reads)
                self.assertEqual(reads[-1], ["QUIT"])
            peer.close()

    def test_window_of_unanswered_commands(self):
        peer = self.peer("127.0.0.2")
        rcpts = ["%s%02d@one.test" % ("r" * 200, n) for n in range(50)]
        qid = self.post(rcpts)
        out, logs = self.deliver(qid, "one.test")
        self.assertIn("final: status=0", out)
        rcpt_reads = [c for c in peer.reads[0] if b"RCPT TO:" in c]
        self.assertGreater(len(rcpt_reads), 1)
        self.assertLessEqual(max(len(c) for c in peer.reads[0]), 4096)
        self.assertEqual(peer.commands(0).count("RCPT"), 50)

    def test_refusals_within_a_pipelined_transaction(self):
        # MAIL refused: the RCPT and DATA replies are read and ignored.
        peer = self.peer("127.0.0.2", script={"MAIL": "550 5.7.1 go away",
                                              "RCPT": "503 5.5.1 need MAIL",
                                              "DATA": "503 5.5.1 need RCPT"})
        qid = self.post(["a@one.test", "b@one.test"])
        self.deliver(qid, "one.test")
        self.assertEqual(peer.commands(0),
                         ["EHLO", "MAIL", "RCPT", "RCPT", "DATA", "RSET", "QUIT"])
        self.assertEqual([(r, s) for r, s, _ in self.outcomes("bounce", qid)],
                         [("a@one.test", "5.7.1"), ("b@one.test", "5.7.1")])
        self.assertIn("(in reply to MAIL FROM command)", self.outcomes("bounce", qid)[0][2])
        self.assertEqual(peer.messages, [])
        peer.close()

        # Every recipient refused, DATA accepted: "." with no content.
        peer = self.peer("127.0.0.2", script={"RCPT": "550 5.1.1 no such user"})
        qid = self.post(["a@one.test", "b@one.test"])
        out, logs = self.deliver(qid, "one.test")
        self.assertEqual(peer.messages, [""])
        self.assertEqual([(r, s) for r, s, _ in self.outcomes("bounce", qid)],
                         [("a@one.test", "5.1.1"), ("b@one.test", "5.1.1")])
        self.assertNotIn("status=sent", logs)
        peer.close()

    def test_line_break_in_an_envelope_address_sends_nothing(self):
        # Such addresses come from local submission; the request carries
        # them as the queue file holds them. The bounce log shows them made
        # printable.
        peer = self.peer("127.0.0.2")
        for sender, rcpts, refused, status, text in [
                ("alice\r@example.com", ["a@one.test"], ["a@one.test"], "5.1.7",
                 "sender address contains a carriage return or line feed"),
                ("alice@example.com", ["a\n@one.test", "b@one.test"], ["a?@one.test"], "5.1.3",
                 "recipient address contains a carriage return or line feed")]:
            qid = self.post(["r%d@one.test" % n for n in range(len(rcpts))])
            before = len(peer.sessions)
            self.deliver(qid, "one.test", sender=sender, addresses=rcpts)
            self.assertEqual(self.outcomes("bounce", qid), [(r, status, text) for r in refused])
            self.assertEqual(len(peer.sessions) - before, len(rcpts) - len(refused))
            for lines_read in peer.sessions[before:]:
                self.assertEqual([l for l in lines_read if l.startswith("RCPT")],
                                 ["RCPT TO:<b@one.test>"])

    def test_queue_file_cut_before_its_end(self):
        peer = self.peer("127.0.0.2")
        qid = self.post(["a@one.test"], body=("one", "two"))
        records = self.inst.dump("incoming", qid)
        end = [r[0] for r in records if r[1] == "X"][0]
        path = self.inst.path("incoming", qid)
        os.truncate(path, end)
        out, logs = self.deliver(qid, "one.test")
        self.assertIn("final: status=-1", out)
        self.assertIn("bad record type: -1 in message content", logs)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o400)
        self.assertEqual(peer.messages, [])
        self.assertNotIn(".", peer.sessions[0])
        self.assertEqual(self.outcomes("bounce", qid) + self.outcomes("defer", qid), [])


class Options(ClientTest):
    """Handshake keywords and the options of MAIL FROM and RCPT TO."""

    def sent(self, peer, words=("XFORWARD", "MAIL", "RCPT")):
        return [l for l in peer.sessions[-1] if l.split(" ", 1)[0].split(":")[0] in words]

    def test_mail_and_rcpt_options_as_sent(self):
        dsn_ehlo = "250-peer.test\n250-SIZE 100000\n250-DSN\n250-PIPELINING\n"
        cases = [
            # Every option: XFORWARD on, 8BITMIME offered, DSN values given.
            ({"smtp_send_xforward_command": "yes"},
             dsn_ehlo + "250-XFORWARD NAME ADDR PORT PROTO HELO IDENT SOURCE\n250 8BITMIME",
             ["-e", "8bit", "-E", "id+1=x", "-R", "1", "-N", "6", "-O", "rfc822;orig@x.test"],
             ["XFORWARD NAME=localhost ADDR=127.0.0.1 PORT=25",
              "XFORWARD PROTO=ESMTP HELO=client.example IDENT={qid} SOURCE=REMOTE",
              "MAIL FROM:<sender@example.com> SIZE={size} BODY=8BITMIME ENVID=id+2B1+3Dx RET=FULL",
              "RCPT TO:<a@one.test> ORCPT=rfc822;orig@x.test NOTIFY=SUCCESS,FAILURE"]),
            # 8-bit content for a server without 8BITMIME is converted, so
            # its size is left out; ORCPT from the original address; XFORWARD
            # offered but off.
            ({"smtp_send_xforward_command": "no"}, dsn_ehlo + "250 XFORWARD NAME ADDR",
             ["-e", "8bit"],
             ["MAIL FROM:<sender@example.com>", "RCPT TO:<a@one.test> ORCPT=rfc822;a@one.test"]),
            # Only the first XFORWARD command has values to send.
            ({"smtp_send_xforward_command": "yes"}, "250-peer.test\n250 XFORWARD NAME HELO",
             ["-C", "client_helo="],
             ["XFORWARD NAME=localhost", "MAIL FROM:<sender@example.com>",
              "RCPT TO:<a@one.test>"]),
        ]
        for settings, ehlo, args, expected in cases:
            self.configure(**settings)
            peer = self.peer("127.0.0.2", script={"EHLO": ehlo})
            qid = self.post(["a@one.test"])
            size = int(self.inst.dump("incoming", qid)[0][3].split()[0])
            out, logs = self.deliver(qid, "one.test", args=args)
            self.assertIn("final: status=0", out, logs)
            self.assertEqual(self.sent(peer), [e.format(qid=qid, size=size) for e in expected])
            peer.close()

    def test_discarded_keywords_and_per_server_workarounds(self):
        ehlo = "250-peer.test\n250-PIPELINING\n250-DSN\n250 8BITMIME"
        # The default list: PIPELINING and DSN ignored, one command a read.
        self.configure(smtp_discard_ehlo_keywords="pipelining, dsn")
        peer = self.peer("127.0.0.2", script={"EHLO": ehlo})
        qid = self.post(["a@one.test", "b@one.test"])
        out, logs = self.deliver(qid, "one.test", args=["-N", "2"])
        self.assertIn("discarding EHLO keywords: PIPELINING DSN", logs)
        self.assertIn(b"MAIL FROM:<sender@example.com>\r\n", peer.reads[0])
        self.assertEqual(self.sent(peer, ("RCPT",)), ["RCPT TO:<a@one.test>",
                                                      "RCPT TO:<b@one.test>"])
        peer.close()

        # The server's own entry wins over the list, silently.
        discard = self.table("discard", "127.0.0.2 silent-discard, dsn\n")
        pix = self.table("pix", "127.0.0.2 delay_dotcrlf\n")
        self.configure(smtp_discard_ehlo_keywords="pipelining, dsn",
                       smtp_discard_ehlo_keyword_address_maps="texthash:" + discard,
                       smtp_pix_workaround_maps="texthash:" + pix,
                       smtp_pix_workaround_delay_time="1s",
                       smtp_pix_workaround_threshold_time="0s")
        peer = self.peer("127.0.0.2", script={"greeting": "220 ***", "EHLO": ehlo})
        qid = self.post(["a@one.test"])
        out, logs = self.deliver(qid, "one.test", args=["-N", "2"])
        self.assertIn("final: status=0", out, logs)
        self.assertNotIn("discarding EHLO keywords", logs)
        self.assertRegex(logs, r"enabling PIX workarounds: delay_dotcrlf for one\.test")
        self.assertEqual(peer.commands(0)[:2], ["EHLO", "MAIL"])
        self.assertIn(["MAIL", "RCPT", "DATA"], [read_commands(c) for c in peer.reads[0]])
        self.assertEqual(self.sent(peer, ("RCPT",)), ["RCPT TO:<a@one.test>"])
        # The final dot waits, apart from the content.
        self.assertTrue(peer.reads[0][-1].startswith(b".\r\n"), peer.reads[0])

        # A table that fails: a local data error, the mail waits.
        self.configure(smtp_discard_ehlo_keyword_address_maps="fail:discard")
        qid = self.post(["a@one.test"])
        out, logs = self.deliver(qid, "one.test")
        self.assertIn("smtp_discard_ehlo_keyword_address_maps map lookup error for 127.0.0.2",
                      logs)
        self.assertEqual(self.outcomes("defer", qid), [
            ("a@one.test", "4.3.0", "local data error while talking to one.test[127.0.0.2]")])

    def test_server_size_limit(self):
        peer = self.peer("127.0.0.2", script={"EHLO": "250-peer.test\n250 SIZE 1000"})
        qid = self.post(["a@one.test"], body=("x" * 900, "y" * 200))
        size = int(self.inst.dump("incoming", qid)[0][3].split()[0])
        out, logs = self.deliver(qid, "one.test")
        self.assertEqual(self.outcomes("bounce", qid), [
            ("a@one.test", "5.3.4", "message size %d exceeds size limit 1000 of server "
             "one.test[127.0.0.2]" % size)])
        self.assertNotIn("MAIL", peer.commands(0))

    def test_address_verification(self):
        peer = self.peer("127.0.0.2", script={"RCPT": ["250 2.1.5 Ok", "550 5.1.1 no"]})
        qid = self.post(["a@one.test", "b@one.test"])
        out, logs = self.deliver(qid, "one.test", flags=FLAGS | 0x200)
        self.assertEqual(peer.commands(0), ["EHLO", "MAIL", "RCPT", "RCPT", "RSET", "QUIT"])
        self.assertEqual(peer.messages, [])
        self.assertEqual(sorted((e.get("recipient"), e.get("action"))
                                for e in read_log(self.inst.path("trace", qid))),
                         [("a@one.test", "deliverable"), ("b@one.test", "undeliverable")])


class Content(ClientTest):
    """What the server gets of the message content."""

    def test_line_lengths_never_add_an_empty_line(self):
        peer = self.peer("127.0.0.2")
        lengths = (997, 998, 999, 1995, 1996)
        header = "X-Long: " + "h" * 990
        qid = self.post(["a@one.test"], headers=("Subject: hi", header),
                        body=["x" * n for n in lengths] + [".", ".."])
        out, logs = self.deliver(qid, "one.test")
        self.assertIn("final: status=0", out, logs)
        lines = peer.messages[0].split("\n")
        self.assertIn(header, lines)
        start = lines.index("") - 1
        expected = [["x" * n] if n <= 998 else
                    ["x" * 998] + [" " + "x" * min(997, n - 998 - 997 * k)
                                   for k in range((n - 998 + 996) // 997)] for n in lengths]
        body = [l for group in expected for l in group] + ["..", "..."]
        self.assertEqual(lines[start + 2:], body)

    def test_8bit_text_to_a_server_without_8bitmime(self):
        headers = ("Subject: hi", "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8",
                   "Content-Transfer-Encoding: 8bit")
        for ehlo, body in [("250-peer.test\n250 PIPELINING", ["caf=C3=A9 au lait"]),
                           (None, ["caf\u00e9 au lait"])]:
            peer = self.peer("127.0.0.2", script={"EHLO": ehlo} if ehlo else None)
            qid = self.post(["a@one.test"], headers=headers, body=("caf\u00e9 au lait",))
            self.deliver(qid, "one.test", args=["-e", "8bit"])
            text = peer.messages[0].encode("latin-1").decode("utf-8")
            header, _, got = text.partition("\n\n")
            self.assertEqual(got.split("\n"), body)
            self.assertEqual("Content-Transfer-Encoding: quoted-printable" in header,
                             ehlo is not None, header)
            peer.close()

    def test_nesting_beyond_the_limit_fails_without_a_dot(self):
        peer = self.peer("127.0.0.2", script={"EHLO": "250-peer.test\n250 PIPELINING"})
        headers = ("Subject: hi", "MIME-Version: 1.0",
                   'Content-Type: multipart/mixed; boundary="a"')
        body = ("--a", 'Content-Type: multipart/mixed; boundary="b"', "", "--b",
                'Content-Type: multipart/mixed; boundary="c"', "", "--c",
                "Content-Type: text/plain", "", "x", "--c--", "--b--", "--a--")
        qid = self.post(["a@one.test"], headers=headers, body=body)
        self.configure(mime_nesting_limit="1")
        out, logs = self.deliver(qid, "one.test", args=["-e", "8bit"])
        self.assertEqual(self.outcomes("bounce", qid),
                         [("a@one.test", "5.6.0", "MIME nesting exceeds safety limit")])
        self.assertEqual(peer.messages, [])
        self.assertNotIn(".", peer.sessions[0])

    def test_generic_mapping_refolds_address_headers(self):
        long_name = "a.rather.long.mailbox.name.for.alice@outbound.example.org"
        generic = self.table("generic", "alice@example.com %s\n" % long_name)
        self.configure(smtp_generic_maps="texthash:" + generic)
        peer = self.peer("127.0.0.2")
        to = "To: bob@example.com, alice@example.com, carol@example.com, alice@example.com"
        qid = self.post(["a@one.test"], headers=("Subject: hi", "From: alice@example.com", to))
        out, logs = self.deliver(qid, "one.test", sender="alice@example.com")
        self.assertIn("final: status=0", out, logs)
        self.assertIn("MAIL FROM:<%s>" % long_name, peer.sessions[0])
        header = peer.messages[0].split("\n\n")[0].split("\n")
        self.assertIn("From: " + long_name, header)
        start = [n for n, l in enumerate(header) if l.startswith("To:")][0]
        folded = [header[start]] + [l for l in header[start + 1:start + 4] if l.startswith("\t")]
        self.assertGreater(len(folded), 1, header)
        for line in folded:
            self.assertLess(len(line), 70, folded)
        self.assertEqual(" ".join(l.strip() for l in folded),
                         "To: bob@example.com, %s, carol@example.com, %s" % (long_name, long_name))

    def test_header_and_body_checks(self):
        head = self.table("head", "/^Subject: secret/ REPLACE Subject: public\n")
        body = self.table("body", "/^drop me$/ IGNORE\n")
        self.configure(smtp_header_checks="regexp:" + head, smtp_body_checks="regexp:" + body)
        peer = self.peer("127.0.0.2")
        qid = self.post(["a@one.test"], headers=("Subject: secret plans",),
                        body=("keep", "drop me", "keep too"))
        out, logs = self.deliver(qid, "one.test")
        self.assertIn("final: status=0", out, logs)
        header, _, got = peer.messages[0].partition("\n\n")
        self.assertIn("Subject: public", header.split("\n"))
        self.assertNotIn("secret", header)
        self.assertEqual(got.split("\n"), ["keep", "keep too"])
        self.assertRegex(logs, r"%s: replace: header Subject: secret plans" % qid)

        # A failing table: no "." for the partial content, the mail waits.
        self.configure(smtp_header_checks="fail:head", smtp_body_checks="")
        qid = self.post(["a@one.test"])
        out, logs = self.deliver(qid, "one.test")
        self.assertIn("%s: smtp header checks lookup error" % qid, logs)
        self.assertEqual([o[:2] for o in self.outcomes("defer", qid)], [("a@one.test", "4.3.0")])
        self.assertEqual(len(peer.messages), 1)


class Transcripts(ClientTest):
    """The reply filter and the postmaster transcript, posted through the
    real cleanup service."""

    def test_filtered_banner_and_protocol_transcript(self):
        path = self.table("replies", "/^garbage banner$/ 220 peer.test ESMTP\n")
        self.configure(smtp_reply_filter="regexp:" + path, notify_classes="protocol")
        words = " ".join("word%02d" % n for n in range(20))
        peer = self.peer("127.0.0.2", script={"greeting": "garbage banner",
                                              "MAIL": "250 2.1.0 Ok " + words,
                                              "RCPT": "junk line\n250 2.1.5 Ok"})
        qid = self.post(["a@one.test"])
        before = set(self.inst.queue_ids("incoming"))
        out, logs = self.deliver(qid, "one.test")
        self.assertIn("final: status=0", out, logs)
        self.assertIn('replacing server reply "garbage banner" with "220 peer.test ESMTP"', logs)
        self.assertRegex(logs, r"%s: non-ESMTP response from one\.test\[127\.0\.0\.2\]:25: "
                         r"junk line" % qid)
        wait_until(lambda: set(self.inst.queue_ids("incoming")) - before - {qid}, 20,
                   "the transcript in incoming")
        notice, = set(self.inst.queue_ids("incoming")) - before - {qid}
        records = self.inst.dump("incoming", notice, follow=True)
        self.assertEqual([r[3] for r in records if r[1] == "S"], ["double-bounce@" + MYHOSTNAME])
        self.assertTrue([r[3] for r in records if r[1] == "R"][0].startswith("postmaster"))
        lines = [r[3] for r in records if r[1] == "N"]
        self.assertIn("Subject: Vantrel SMTP client: errors from one.test[127.0.0.2]:25", lines)
        body = lines[lines.index("Transcript of session follows.") + 2:]
        self.assertEqual(body[:4], [" In:  garbage banner", " Replaced-by:",
                                    "      220 peer.test ESMTP", " Out: EHLO " + MYHOSTNAME])
        self.assertIn(" In:  junk line", body)
        self.assertIn(" Out: MAIL FROM:<sender@example.com>", body)
        mail_reply, = [n for n, l in enumerate(body) if l.startswith(" In:  250 2.1.0 Ok word00")]
        self.assertTrue(body[mail_reply + 1].startswith("     word"), body)
        self.assertTrue(all(len(l) <= 79 for l in body), body)
        self.assertEqual(body[-2:], ["", "For other details, see the local mail logfile"])


DOVECOT_CONF = """\
base_dir = {root}/dovecot-run
state_dir = {root}/dovecot-state
log_path = {root}/dovecot.log
protocols = lmtp
listen = 127.0.0.1
ssl = no
first_valid_uid = 1
auth_username_format = %n
default_internal_user = dovecot
default_login_user = dovenull
passdb {{
  driver = passwd-file
  args = {root}/dovecot-users
}}
userdb {{
  driver = passwd-file
  args = {root}/dovecot-users
}}
mail_location = maildir:~/Maildir
service lmtp {{
  unix_listener {root}/lmtp.sock {{
    mode = 0666
  }}
  inet_listener lmtp {{
    address = 127.0.0.1
    port = 24
  }}
}}
"""


@unittest.skipUnless(shutil.which("dovecot"), "needs dovecot (Debian package dovecot-lmtpd)")
class LmtpToDovecot(ClientTest):
    """Dovecot's LMTP server, on a socket in the tree and on 127.0.0.1:24."""

    def setUp(self):
        super().setUp()
        root = self.inst.root
        self.home = os.path.join(root, "dovecot-home")
        os.makedirs(os.path.join(self.home, "Maildir"))
        owner = self.inst.owner
        for top, dirs, _ in os.walk(self.home):
            os.chown(top, owner.pw_uid, owner.pw_gid)
        with open(os.path.join(root, "dovecot-users"), "w") as f:
            for user in ("bob", "carol"):
                f.write("%s:{PLAIN}unused:%d:%d::%s::\n" %
                        (user, owner.pw_uid, owner.pw_gid, self.home))
        conf = os.path.join(root, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(DOVECOT_CONF.format(root=root))
        self.dovecot = subprocess.Popen(
            ["nsenter", "--net=" + self.netns, "dovecot", "-F", "-c", conf],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self._stop_dovecot)
        socket_path = os.path.join(root, "lmtp.sock")
        wait_until(lambda: os.path.exists(socket_path), 20, "dovecot's LMTP socket")

    def _stop_dovecot(self):
        self.dovecot.terminate()
        try:
            self.dovecot.wait(10)
        except subprocess.TimeoutExpired:
            self.dovecot.kill()
            self.dovecot.wait(5)

    def maildir(self):
        return os.listdir(os.path.join(self.home, "Maildir", "new"))

    def actions(self, queue_id):
        return [(e.get("recipient"), e.get("action"))
                for e in read_log(self.inst.path("trace", queue_id))]

    def test_unix_socket_delivery_and_an_unknown_user(self):
        qid = self.post(["bob@dove.test", "nosuch@dove.test"])
        out, logs = self.deliver(qid, "unix:" + os.path.join(self.inst.root, "lmtp.sock"),
                                 program="lmtp", flags=FLAGS | 0x400)
        self.assertEqual(len(self.maildir()), 1, logs)
        self.assertIn(("bob@dove.test", "relayed"), self.actions(qid))
        (rcpt, status, reason), = self.outcomes("bounce", qid)
        self.assertEqual((rcpt, status[0]), ("nosuch@dove.test", "5"), reason)
        self.assertIn("(in reply to RCPT TO command)", reason)
        self.assertEqual(self.remaining(qid), [])

    def test_two_recipients_in_one_transaction(self):
        qid = self.post(["bob@dove.test", "carol@dove.test"])
        out, logs = self.deliver(qid, "unix:" + os.path.join(self.inst.root, "lmtp.sock"),
                                 program="lmtp", flags=FLAGS | 0x400)
        self.assertIn("final: status=0", out, logs)
        self.assertEqual(len(self.maildir()), 2, logs)
        self.assertEqual(sorted(self.actions(qid)),
                         [("bob@dove.test", "relayed"), ("carol@dove.test", "relayed")])
        self.assertEqual(logs.count("status=sent"), 2, logs)

    def test_inet_delivery_assumed_final(self):
        self.configure(lmtp_assume_final="yes")
        qid = self.post(["bob@dove.test"])
        out, logs = self.deliver(qid, "inet:127.0.0.1", program="lmtp", flags=FLAGS | 0x400)
        self.assertIn("final: status=0", out, logs)
        self.assertEqual(len(self.maildir()), 1, logs)
        self.assertEqual(self.actions(qid), [("bob@dove.test", "delivered")])

    def test_socket_path_too_long(self):
        qid = self.post(["bob@dove.test"])
        out, logs = self.deliver(qid, "unix:/" + "a" * 107, program="lmtp")
        self.assertIn("unix-domain name too long", logs)
        self.assertEqual(self.outcomes("defer", qid),
                         [("bob@dove.test", "4.3.5", "Server configuration error")])


class BounceServiceDown(ClientTest):
    services = ("cleanup", "rewrited")

    def test_reports_not_recorded_leave_recipients_unmarked(self):
        self.peer("127.0.0.2", script={"RCPT": "550 5.1.1 no such user"})
        qid = self.post(["a@one.test"])
        out, logs = self.deliver(qid, "one.test")
        self.assertRegex(out, r"final: status=-1")
        self.assertIn("status=deferred", logs)
        self.assertEqual(self.remaining(qid), ["a@one.test"])


if __name__ == "__main__":
    unittest.main()
