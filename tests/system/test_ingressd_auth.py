"""AUTH in the SMTP server on the Cyrus SASL library: a sasldb made by
saslpasswd2 -f, "ingressd.conf" under cyrus_sasl_config_path, clients on
127.0.0.1 and 127.0.0.2 (a line client and smtplib), and the instance's
own SMTP client authenticating to it on a second ingressd whose mail goes
to the discard agent."""

import base64
import os
import re
import shutil
import smtplib
import subprocess
import tempfile
import unittest

from dovecot_auth import DovecotAuth
from mail_instance import free_port, wait_until
from milter_fixture import MilterFilter
from mini_instance import MiniInstance
from smtp_client import RawClient
from test_dict_tcp import ScriptedServer
from test_ingressd_restrict import Client

HOST = "mx.example.test"
USER, PASSWORD = "alice", "Sw0rdf1sh-on-the-wire"
WRONG = "535 5.7.8 Error: authentication failed: authentication failure"


def b64(text):
    return base64.b64encode(text.encode()).decode()


@unittest.skipUnless(os.geteuid() == 0, "needs root")
@unittest.skipUnless(shutil.which("saslpasswd2"), "needs saslpasswd2 (sasl2-bin)")
class IngressdAuth(unittest.TestCase):

    def setUp(self):
        self.port, self.relay_port = free_port(), free_port()
        master_cf = (
            "127.0.0.1:%d inet n - n - - ingressd\n" % self.port +
            "127.0.0.1:%d inet n - n - - ingressd -o content_filter=discard:\n" % self.relay_port +
            "smtp unix - - n - - smtp\n" +
            "plainauth unix - - n - - smtp -o smtp_sasl_security_options=noanonymous "
            "-o smtp_sasl_mechanism_filter=plain\n" +
            "discard unix - - n - - discard\n")
        self.inst = MiniInstance(
            self, services=("cleanup", "rewrited", "schedd", "bounce"), master_cf=master_cf,
            main_cf={"myhostname": HOST, "ingressd_peername_lookup": "no",
                     "notify_classes": "", "mynetworks": "127.0.0.1/32",
                     "ingressd_sasl_auth_enable": "yes",
                     "ingressd_recipient_restrictions":
                         "permit_mynetworks, permit_sasl_authenticated, "
                         "reject_unauth_destination",
                     "smtp_sasl_auth_enable": "yes", "smtp_host_lookup": "native"})
        conf = self.inst.config_dir
        sasldb = os.path.join(conf, "sasldb2")
        with open(os.path.join(conf, "ingressd.conf"), "w") as f:
            f.write("pwcheck_method: auxprop\nauxprop_plugin: sasldb\nsasldb_path: %s\n"
                    "mech_list: PLAIN LOGIN CRAM-MD5 ANONYMOUS\n" % sasldb)
        subprocess.run(["saslpasswd2", "-f", sasldb, "-c", "-p", "-u", HOST, USER],
                       input=PASSWORD.encode(), check=True)
        os.chown(sasldb, self.inst.owner.pw_uid, self.inst.owner.pw_gid)
        passwd = os.path.join(conf, "sasl_passwd")
        with open(passwd, "w") as f:
            f.write("[127.0.0.1]:%d %s:%s\n" % (self.relay_port, USER, PASSWORD))
            f.write("[localhost]:%d %s:not-%s\n" % (self.relay_port, USER, PASSWORD))
        transport = os.path.join(conf, "transport")
        with open(transport, "w") as f:
            f.write("good.test smtp:[127.0.0.1]:%d\n" % self.relay_port)
            f.write("plain.test plainauth:[127.0.0.1]:%d\n" % self.relay_port)
            f.write("wrong.test smtp:[localhost]:%d\n" % self.relay_port)
        self.inst.write_main_cf(cyrus_sasl_config_path=conf,
                                smtp_sasl_password_maps="texthash:" + passwd,
                                transport_maps="texthash:" + transport)
        self.inst.start()

    def client(self, source="127.0.0.1"):
        c = Client(self.port, source)
        self.addCleanup(c.close)
        return c

    def queued_texts(self):
        """The queue files' texts, each once: the queue manager moves
        files between the directories while they are read."""
        found = {}
        for queue in ("incoming", "active", "deferred"):
            for top, _, names in os.walk(self.inst.path(queue)):
                for name in names:
                    try:
                        with open(os.path.join(top, name), "rb") as f:
                            found[name] = f.read().decode("latin-1")
                    except FileNotFoundError:
                        pass
        return list(found.values())

    def assert_no_secret(self):
        text = self.inst.log_text()
        for form in (PASSWORD, b64(PASSWORD), b64("\0%s\0%s" % (USER, PASSWORD)),
                     b64("not-" + PASSWORD)):
            self.assertNotIn(form, text)

    def test_each_mechanism_logs_in_and_may_relay(self):
        for mechanism in ("PLAIN", "LOGIN", "CRAM-MD5"):
            with self.subTest(mechanism=mechanism):
                with smtplib.SMTP("127.0.0.1", self.port, source_address=("127.0.0.2", 0),
                                  timeout=20) as s:
                    s.ehlo("client.test")
                    self.assertEqual(s.esmtp_features["auth"], " PLAIN LOGIN CRAM-MD5")
                    s.mail("<a@b.test>")
                    self.assertEqual(s.rcpt("<x@far.example>")[0], 554)
                    s.rset()
                    s.user, s.password = USER, PASSWORD
                    code, text = s.auth(mechanism, getattr(
                        s, "auth_" + mechanism.lower().replace("-", "_")),
                        initial_response_ok=mechanism == "PLAIN")
                    self.assertEqual((code, text), (235, b"2.7.0 Authentication successful"))
                    self.assertEqual(s.mail("<a@b.test> AUTH=<a@b.test>")[0], 250)
                    self.assertEqual(s.rcpt("<x@far.example>")[0], 250)
        self.inst.wait_for_log("sasl_method=CRAM-MD5, sasl_username=%s" % USER)
        self.assert_no_secret()

    def test_failures_and_their_replies(self):
        c = self.client("127.0.0.2")
        c.cmd("EHLO client.test")
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0wrong" % USER)), WRONG)
        # An unknown user gets the very same text.
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0nobody\0%s" % PASSWORD)), WRONG)
        # Data that does not decode: the library's own text.
        reply = c.cmd("AUTH PLAIN not*base64")
        self.assertTrue(reply.startswith("535 5.7.8 Error: authentication failed: "), reply)
        self.assertNotEqual(reply, WRONG)
        self.assertEqual(c.cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6")
        self.assertEqual(c.cmd("*"), "501 5.7.0 Authentication aborted")
        self.assertEqual(c.cmd("AUTH"), "501 5.5.4 Syntax: AUTH mechanism")
        # A retry after the failures succeeds; then a second AUTH is refused.
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0%s" % (USER, PASSWORD))),
                         "235 2.7.0 Authentication successful")
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0%s" % (USER, PASSWORD))),
                         "503 5.5.1 Error: already authenticated")
        self.inst.wait_for_log("SASL PLAIN authentication failed: authentication failure")
        self.inst.wait_for_log("SASL LOGIN authentication aborted")
        self.assert_no_secret()

    def test_no_secret_in_logs_transcripts_or_the_command_filter(self):
        # Verbose logging for the client, a transcript to the postmaster
        # for every protocol error, and a remote command filter that
        # records what it is asked.
        table = ScriptedServer(lambda request: b"500 not found\n")
        self.addCleanup(table.close)
        start = len(self.inst.log.texts())
        self.inst.write_main_cf(debug_peer_list="127.0.0.2", debug_peer_level="3",
                                notify_classes="protocol",
                                ingressd_command_filter="tcp:" + table.endpoint)
        self.inst.reload()
        self.inst.wait_for_log("reload -- version", start=start)
        c = self.client("127.0.0.2")
        c.cmd("EHLO client.test")
        self.assertEqual(c.cmd("AUTH PLAIN\v" + b64("\0%s\0wrong-%s" % (USER, PASSWORD))),
                         WRONG)
        self.assertEqual(c.cmd("AUTH LOGIN " + b64(USER)), "334 UGFzc3dvcmQ6")
        self.assertEqual(c.cmd(b64("wrong-" + PASSWORD)), WRONG)
        self.assertEqual(c.cmd("AUTH CRAM-MD5")[:4], "334 ")
        self.assertEqual(c.cmd(b64("%s 0123456789abcdef0123456789abcdef" % USER)), WRONG)
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0%s" % (USER, PASSWORD))),
                         "235 2.7.0 Authentication successful")
        c.cmd("QUIT")
        self.inst.wait_for_log("disconnect from unknown[127.0.0.2]", start=start)
        self.inst.wait_for_log("(hidden)", start=start)
        # The transcript is a message to the postmaster in the queue.
        def transcripts():
            return [t for t in self.queued_texts() if "Transcript of session follows" in t]
        text, = wait_until(transcripts, 30, "the postmaster transcript")
        self.assertIn("AUTH PLAIN (hidden)", text)
        self.assertIn("334 (hidden)", text)
        secrets = [PASSWORD, b64(USER), b64("wrong-" + PASSWORD), "UGFzc3dvcmQ6",
                   b64("\0%s\0%s" % (USER, PASSWORD)),
                   b64("\0%s\0wrong-%s" % (USER, PASSWORD)),
                   b64("%s 0123456789abcdef0123456789abcdef" % USER)]
        log = "\n".join(self.inst.log.texts()[start:])
        for secret in secrets:
            self.assertNotIn(secret, text)
            self.assertNotIn(secret, log)
            self.assertFalse([r for r in table.requests if secret in r], table.requests)
        self.assertTrue(table.requests)  # the filter saw the other commands


    def test_received_header_names_only_a_login(self):
        self.inst.write_main_cf(ingressd_sasl_authenticated_header="yes")
        start = len(self.inst.log.texts())
        self.inst.reload()
        self.inst.wait_for_log("reload -- version", start=start)
        for subject, password in (("tried", "wrong"), ("logged-in", PASSWORD)):
            with smtplib.SMTP("127.0.0.1", self.port, source_address=("127.0.0.2", 0),
                              timeout=20) as s:
                s.ehlo("client.test")
                code, _ = s.docmd("AUTH", "PLAIN " + b64("\0%s\0%s" % (USER, password)))
                self.assertEqual(code, 535 if password == "wrong" else 235)
                s.sendmail("a@b.test", ["postmaster@%s" % HOST], "Subject: %s\r\n\r\nx\r\n"
                           % subject)
        texts = wait_until(lambda: len(self.queued_texts()) == 2 and self.queued_texts(), 30,
                           "two queued messages")
        tried, = [t for t in texts if "Subject: tried" in t]
        logged_in, = [t for t in texts if "Subject: logged-in" in t]
        self.assertIn("with ESMTP id", tried)
        self.assertNotIn("Authenticated sender", tried)
        self.assertIn("with ESMTPA id", logged_in)
        self.assertIn("(Authenticated sender: %s)" % USER, logged_in)

    def test_ehlo_forms_exceptions_and_anonymous(self):
        start = len(self.inst.log.texts())
        self.inst.write_main_cf(broken_sasl_auth_clients="yes",
                                ingressd_sasl_exceptions_networks="127.0.0.2",
                                ingressd_sasl_security_options="")
        self.inst.reload()
        self.inst.wait_for_log("reload -- version", start=start)
        c = self.client("127.0.0.2")
        c.send("EHLO client.test\r\n")
        self.assertFalse([l for l in RawClient.reply(c) if "AUTH" in l])
        c = self.client("127.0.0.3")
        c.send("EHLO client.test\r\n")
        auth = [l[4:] for l in RawClient.reply(c) if "AUTH" in l]
        self.assertEqual(len(auth), 2, auth)
        self.assertEqual(set(auth[0].split()[1:]), {"PLAIN", "LOGIN", "CRAM-MD5", "ANONYMOUS"})
        self.assertEqual(auth[1], "AUTH=" + auth[0][5:])
        # ANONYMOUS logs in, but counts as nobody for the restrictions.
        self.assertEqual(c.cmd("AUTH ANONYMOUS " + b64("trace@client.test")),
                         "235 2.7.0 Authentication successful")
        self.assertEqual(c.cmd("MAIL FROM:<a@b.test>"), "250 2.1.0 Ok")
        self.assertEqual(c.cmd("RCPT TO:<x@far.example>"),
                         "554 5.7.1 <x@far.example>: Relay access denied")

    def test_sender_login_checks(self):
        logins = os.path.join(self.inst.config_dir, "sender_logins")
        with open(logins, "w") as f:
            f.write("mine@b.test bob, ALICE\nbobs@b.test bob\n")
        start = len(self.inst.log.texts())
        self.inst.write_main_cf(ingressd_sender_login_maps="texthash:" + logins,
                                ingressd_sender_restrictions="reject_sender_login_mismatch",
                                ingressd_delay_reject="no")
        self.inst.reload()
        self.inst.wait_for_log("reload -- version", start=start)
        not_owned = "553 5.7.1 <%s>: Sender address rejected: not owned by user " + USER
        cases = (
            (False, "mine@b.test", "553 5.7.1 <mine@b.test>: Sender address rejected: "
                                   "not logged in"),
            (False, "free@b.test", "250 2.1.0 Ok"),
            (True, "mine@b.test", "250 2.1.0 Ok"),
            (True, "bobs@b.test", not_owned % "bobs@b.test"),
            (True, "free@b.test", not_owned % "free@b.test"),
            (True, "", "250 2.1.0 Ok"),
        )
        for logged_in, sender, expected in cases:
            with self.subTest(logged_in=logged_in, sender=sender):
                c = self.client("127.0.0.2")
                c.cmd("EHLO client.test")
                if logged_in:
                    self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0%s" % (USER, PASSWORD))),
                                     "235 2.7.0 Authentication successful")
                self.assertEqual(c.cmd("MAIL FROM:<%s>" % sender), expected)

    def test_required_tls_hides_auth(self):
        # Without TLS in this build no session can start it: AUTH stays hidden.
        start = len(self.inst.log.texts())
        self.inst.write_main_cf(ingressd_enforce_tls="yes")
        self.inst.reload()
        self.inst.wait_for_log("reload -- version", start=start)
        c = self.client("127.0.0.2")
        c.send("EHLO client.test\r\n")
        self.assertFalse([l for l in RawClient.reply(c) if "AUTH" in l])
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0%s" % (USER, PASSWORD))),
                         "503 5.5.1 Error: authentication not enabled")

    def test_auth_inside_a_transaction(self):
        c = self.client()
        c.cmd("EHLO client.test")
        self.assertEqual(c.cmd("MAIL FROM:<a@b.test>"), "250 2.1.0 Ok")
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0%s" % (USER, PASSWORD))),
                         "503 5.5.1 Error: MAIL transaction in progress")

    def test_own_client_authenticates_to_the_server(self):
        for rcpt, method in (("u@good.test", "CRAM-MD5"), ("u@plain.test", "PLAIN"),
                             ("u@wrong.test", None)):
            answer = self.inst.submit(["T 1700000000 0", "S a@example.test", "R " + rcpt, "M",
                                       "N Subject: hi", "N", "N body", "X", "E"])
            self.assertEqual(answer.status, 0, answer)
            line, = self.inst.wait_for_log(
                re.compile(r"^%s: to=<%s>.* status=" % (answer.queue_id, rcpt)), timeout=60)
            if method:
                self.assertIn("status=sent", line)
                self.inst.wait_for_log(re.compile(
                    r"client=\S+\[127\.0\.0\.1\], sasl_method=%s, "
                    r"sasl_username=%s" % (method, USER)))
            else:
                self.assertIn("status=deferred (SASL authentication failed; server "
                              "localhost[127.0.0.1] said: 535 5.7.8 Error: authentication "
                              "failed: authentication failure)", line)
        self.assert_no_secret()


@unittest.skipUnless(os.geteuid() == 0, "needs root")
@unittest.skipUnless(shutil.which("dovecot"), "needs dovecot (Debian package dovecot-core)")
class IngressdDovecot(unittest.TestCase):
    """The "dovecot" type with Dovecot's own authentication service on a
    socket in the tree; one ingressd process serves every session."""

    def setUp(self):
        self.port = free_port()
        self.inst = MiniInstance(
            self, services=("cleanup", "rewrited"),
            master_cf="127.0.0.1:%d inet n - n - 1 ingressd\n" % self.port,
            main_cf={"myhostname": HOST, "ingressd_peername_lookup": "no",
                     "notify_classes": "", "mynetworks": "127.0.0.1/32",
                     "ingressd_sasl_auth_enable": "yes", "ingressd_sasl_type": "dovecot",
                     "ingressd_recipient_restrictions":
                         "permit_mynetworks, permit_sasl_authenticated, "
                         "reject_unauth_destination"})
        self.inst.write_main_cf(
            ingressd_sasl_path=os.path.join(self.inst.root, "auth-client"))
        self.dovecot = DovecotAuth(self.inst.root, {USER: PASSWORD})
        self.dovecot.start()
        self.addCleanup(self.dovecot.stop)
        self.inst.start()

    def session(self):
        c = Client(self.port, "127.0.0.2")
        self.addCleanup(c.close)
        c.send("EHLO client.test\r\n")
        return c, RawClient.reply(c)

    def test_mechanisms_through_dovecot(self):
        c, ehlo = self.session()
        self.assertIn("250-AUTH PLAIN LOGIN CRAM-MD5", ehlo)
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0wrong" % USER))[:41],
                         "535 5.7.8 Error: authentication failed: ")
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0%s" % (USER, PASSWORD))),
                         "235 2.7.0 Authentication successful")
        c.cmd("QUIT")
        with smtplib.SMTP("127.0.0.1", self.port, timeout=20) as s:
            s.ehlo("client.test")
            s.login(USER, PASSWORD)  # smtplib prefers CRAM-MD5
        self.inst.wait_for_log("disconnect from localhost[127.0.0.1]"
                               if False else "disconnect from")
        self.assertNotIn(PASSWORD, self.inst.log_text())

    def test_dovecot_down_leaves_plain_mail_working(self):
        c, ehlo = self.session()
        self.assertIn("250-AUTH PLAIN LOGIN CRAM-MD5", ehlo)
        c.cmd("QUIT")
        self.dovecot.stop()
        c, ehlo = self.session()
        self.assertFalse([l for l in ehlo if "AUTH" in l], ehlo)
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0%s" % (USER, PASSWORD))),
                         "503 5.5.1 Error: authentication not enabled")
        self.assertEqual(c.cmd("MAIL FROM:<a@b.test>"), "250 2.1.0 Ok")
        self.assertEqual(c.cmd("RCPT TO:<postmaster@%s>" % HOST), "250 2.1.5 Ok")
        c.cmd("QUIT")
        self.inst.wait_for_log("warning: no SASL authentication mechanisms")
        self.dovecot.start()
        c, ehlo = self.session()
        self.assertIn("250-AUTH PLAIN LOGIN CRAM-MD5", ehlo)
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0%s" % (USER, PASSWORD))),
                         "235 2.7.0 Authentication successful")


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class IngressdScriptedAuthServer(unittest.TestCase):
    """The "dovecot" type against a scripted authentication server on
    127.0.0.1 that reports success without naming the user."""

    HANDSHAKE = "VERSION\t1\t2\nMECH\tPLAIN\tplaintext\nSPID\t1\nDONE\n"

    def answer(self, line):
        if line.startswith("VERSION\t"):
            return b""
        if line.startswith("CPID\t"):
            return self.HANDSHAKE.encode()
        return ("OK\t%s\n" % line.split("\t")[1]).encode()

    def start(self, **settings):
        server = ScriptedServer(self.answer)
        self.addCleanup(server.close)
        port = free_port()
        self.inst = MiniInstance(
            self, services=("cleanup", "rewrited"),
            master_cf="127.0.0.1:%d inet n - n - 1 ingressd\n" % port,
            main_cf={"myhostname": HOST, "ingressd_peername_lookup": "no",
                     "notify_classes": "", "ingressd_sasl_auth_enable": "yes",
                     "ingressd_sasl_type": "dovecot",
                     "ingressd_sasl_path": "inet:" + server.endpoint})
        self.inst.write_main_cf(**settings)
        self.inst.start()
        c = Client(port, "127.0.0.2")
        self.addCleanup(c.close)
        return c

    def test_mail_filter_refuses_auth(self):
        for verdict, expected in (("reject", "550 5.7.1 Command rejected"),
                                  ("tempfail", "454 4.3.0 Try again later")):
            with self.subTest(verdict=verdict):
                sockets = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, sockets, True)
                os.chmod(sockets, 0o755)
                f = MilterFilter(sockets, {"verdicts": {"connect": verdict}})
                f.__enter__()
                self.addCleanup(f.__exit__, None, None, None)
                os.chmod(f.socket_path, 0o666)
                c = self.start(ingressd_milters=f.endpoint)
                c.send("EHLO client.test\r\n")
                RawClient.reply(c)
                self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0%s" % (USER, PASSWORD))),
                                 expected)
                self.inst.stop()

    def test_success_without_user_name_fails(self):
        c = self.start()
        c.send("EHLO client.test\r\n")
        self.assertIn("250-AUTH PLAIN", RawClient.reply(c))
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0%s\0%s" % (USER, PASSWORD))),
                         "535 5.7.8 Error: authentication failed: no user name from "
                         "authentication server")
        self.assertEqual(c.cmd("MAIL FROM:<a@b.test>"), "250 2.1.0 Ok")


if __name__ == "__main__":
    unittest.main()
