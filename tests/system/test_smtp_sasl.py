"""SASL authentication by the SMTP client: schedd and smtp under the
master relay to scripted servers on 127.0.0.2-9 (tests/support/
smtp_peer.py) that check PLAIN, LOGIN and CRAM-MD5 (with hmac) against
their passwords; the client's side is the Cyrus SASL library. Each
transport of master.cf is the same smtp with other SASL settings, and
transport_maps sends each test domain to its own transport and server.
The password table is texthash."""

import base64
import hashlib
import hmac
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from mail_instance import wait_until  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from smtp_peer import SmtpPeer  # noqa: E402

USER, PASSWORD = "relayuser", "Tr0ub4dor&3-secret"

EHLO_ALL = "250-peer.test\n250-PIPELINING\n250-AUTH PLAIN LOGIN CRAM-MD5\n250 8BITMIME"

TRANSPORTS = {
    "smtp": "",
    "plain": "-o smtp_sasl_security_options=noanonymous",
    "filtered": "-o smtp_sasl_mechanism_filter=cram-md5",
    "hardfail": "-o smtp_sasl_auth_soft_bounce=no",
    "bysender": "-o smtp_sender_dependent_authentication=yes",
    "dummy": "-o smtp_send_dummy_mail_auth=yes",
    "unknowntype": "-o smtp_sasl_type=dovecot",
    "nomaps": "-o smtp_sasl_password_maps=",
    "cachename": "-o smtp_sasl_auth_cache_name=texthash:/nonexistent",
}

ROUTES = {
    "cram.test": "smtp:[127.0.0.2]",
    "port.test": "smtp:[127.0.0.4]:2525",
    "portname.test": "smtp:[relay.test]:2525",
    "plainonly.test": "smtp:[127.0.0.3]",
    "plain.test": "plain:[127.0.0.3]",
    "filtered.test": "filtered:[127.0.0.5]",
    "wrong.test": "smtp:[127.0.0.6]",
    "hardfail.test": "hardfail:[127.0.0.6]",
    "bysender.test": "bysender:[127.0.0.7]",
    "dummy.test": "dummy:[127.0.0.8]",
    "none.test": "smtp:[127.0.0.9]",
    "unknowntype.test": "unknowntype:[127.0.0.9]",
    "nomaps.test": "nomaps:[127.0.0.9]",
    "cachename.test": "cachename:[127.0.0.9]",
    # Notices to the sender go to a server without AUTH.
    "example.com": "smtp:[127.0.0.10]",
}

PASSWORDS = {
    "127.0.0.2": "%s:%s" % (USER, PASSWORD),
    "127.0.0.3": "%s:%s" % (USER, PASSWORD),
    "[127.0.0.4]:2525": "%s:%s" % (USER, PASSWORD),
    "127.0.0.5": "%s:%s" % (USER, PASSWORD),
    "127.0.0.6": "%s:not-the-%s" % (USER, PASSWORD),
    "127.0.0.7": "hostuser:%s" % PASSWORD,
    "bob@sender.test": "senderuser:%s" % PASSWORD,
    "127.0.0.8": "%s:%s" % (USER, PASSWORD),
}


class SaslClient(unittest.TestCase):

    def setUp(self):
        master_cf = "".join("%s unix - - n - - smtp %s\n" % (name, opts)
                            for name, opts in TRANSPORTS.items())
        self.inst = MiniInstance(
            self, services=("cleanup", "rewrited", "schedd", "bounce"), master_cf=master_cf,
            hosts="127.0.0.1 localhost\n127.0.0.4 relay.test\n",
            main_cf={"smtp_sasl_auth_enable": "yes", "smtp_host_lookup": "native",
                     "smtp_helo_timeout": "10s", "smtp_connect_timeout": "5s",
                     "hash_queue_names": "flush", "alias_maps": "",
                     "notify_classes": "protocol, resource, software",
                     "debug_peer_list": "127.0.0.2, 127.0.0.6", "debug_peer_level": "3"})
        self.passwd = os.path.join(self.inst.config_dir, "sasl_passwd")
        with open(self.passwd, "w") as f:
            f.write("".join("%s %s\n" % item for item in PASSWORDS.items()))
        transport = os.path.join(self.inst.config_dir, "transport")
        with open(transport, "w") as f:
            f.write("".join("%s %s\n" % item for item in ROUTES.items()))
        self.inst.write_main_cf(smtp_sasl_password_maps="texthash:" + self.passwd,
                                transport_maps="texthash:" + transport)
        self.inst.private_network()
        self.inst.start()
        self.netns = self.inst.network_namespace()
        self.notices = self.peer("127.0.0.10")

    def peer(self, host, port=25, ehlo=EHLO_ALL, script=None, passwords=None):
        merged = {"EHLO": ehlo}
        merged.update(script or {})
        peer = SmtpPeer((host, port), netns=self.netns, script=merged,
                        auth=passwords if passwords is not None else {USER: PASSWORD})
        self.addCleanup(peer.close)
        return peer

    def send(self, rcpt, sender="alice@example.com"):
        lines = ["T 1700000000 0", "S " + sender, "R " + rcpt, "M", "N Subject: hi", "N",
                 "N body", "X", "E"]
        answer = self.inst.submit(lines)
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def outcome(self, queue_id):
        """The delivery log line of the message's first recipient."""
        line, = self.inst.wait_for_log(re.compile(r"^%s: to=.* status=" % queue_id),
                                       timeout=60)
        return line

    def wait_commands(self, peer, n, expected):
        """Waits until connection n has read the expected command words:
        the client's last QUIT may arrive after its delivery was logged."""
        wait_until(lambda: len(peer.sessions) > n and peer.commands(n) == expected, 20,
                   "commands %r; got %r" % (expected, peer.sessions))

    def assert_no_secret(self, extra=()):
        """No form of the password in the log or in any bounce, defer or
        trace log, nor in any notice the sender's server got."""
        forms = [PASSWORD, "not-the-" + PASSWORD]
        for user in (USER, "hostuser", "senderuser", ""):
            for pw in (PASSWORD, "not-the-" + PASSWORD):
                forms.append(base64.b64encode(("\0%s\0%s" % (user, pw)).encode()).decode())
        forms.append(base64.b64encode(PASSWORD.encode()).decode())
        forms.extend(extra)
        texts = ["\n".join(self.inst.log.texts())]
        for queue in ("bounce", "defer", "trace"):
            for name in self.inst.queue_ids(queue):
                with open(self.inst.path(queue, name), errors="replace") as f:
                    texts.append(f.read())
        texts.extend(self.notices.messages)
        for text in texts:
            for form in forms:
                self.assertNotIn(form, text)

    def test_cram_md5_with_an_entry_for_the_server(self):
        server = self.peer("127.0.0.2")
        qid = self.send("u@cram.test")
        self.assertIn("status=sent", self.outcome(qid))
        self.assertEqual(server.auth_results, [("CRAM-MD5", USER, True)])
        lines = server.sessions[0]
        self.assertEqual(lines[1], "AUTH CRAM-MD5")
        self.assertTrue(lines[3].startswith("MAIL FROM:<alice@example.com>"), lines)
        # One 334 round: the answer is the user name and the digest.
        answer = base64.b64decode(lines[2]).decode()
        self.assertRegex(answer, r"^%s [0-9a-f]{32}$" % USER)
        # Verbose logging (debug_peer_level 3) shows neither the answer nor
        # the password; the table's value is "(secret)".
        self.assert_no_secret(extra=[lines[2], answer.split()[1]])
        self.assertNotIn("AUTH CRAM-MD5", self.inst.log_text())
        self.assertIn("(secret)", self.inst.log_text())

    def test_entry_under_the_next_hop_as_written(self):
        server = self.peer("127.0.0.4", 2525)
        qid = self.send("u@port.test")
        self.assertIn("status=sent", self.outcome(qid))
        self.assertEqual(server.auth_results, [("CRAM-MD5", USER, True)])
        # The same server written by name: no entry, no AUTH, MAIL follows.
        qid = self.send("u@portname.test")
        self.assertIn("status=sent", self.outcome(qid))
        self.assertEqual(len(server.auth_results), 1)
        self.wait_commands(server, 1, ["EHLO", "MAIL", "RCPT", "DATA", ".", "QUIT"])

    def test_no_entry_sends_no_auth(self):
        server = self.peer("127.0.0.9")
        qid = self.send("u@none.test")
        self.assertIn("status=sent", self.outcome(qid))
        self.wait_commands(server, 0, ["EHLO", "MAIL", "RCPT", "DATA", ".", "QUIT"])

    def test_plaintext_mechanisms_need_security_options_emptied_of_noplaintext(self):
        server = self.peer("127.0.0.3", ehlo="250-peer.test\n250 AUTH PLAIN")
        qid = self.send("u@plainonly.test")
        line = self.outcome(qid)
        self.assertIn("status=deferred (SASL authentication failed; cannot authenticate to "
                      "server 127.0.0.3[127.0.0.3]: ", line)
        self.assertIn("dsn=4.7.0", line)
        self.assertEqual(server.auth_results, [])
        self.wait_commands(server, 0, ["EHLO", "QUIT"])
        qid = self.send("u@plain.test")
        self.assertIn("status=sent", self.outcome(qid))
        self.assertEqual(server.auth_results, [("PLAIN", USER, True)])
        auth, = [l for l in server.sessions[1] if l.startswith("AUTH")]
        self.assertEqual(auth, "AUTH PLAIN " +
                         base64.b64encode(("\0%s\0%s" % (USER, PASSWORD)).encode()).decode())
        self.assert_no_secret()

    def test_filter_that_matches_nothing(self):
        server = self.peer("127.0.0.5", ehlo="250-peer.test\n250 AUTH=PLAIN LOGIN")
        qid = self.send("u@filtered.test")
        line = self.outcome(qid)
        self.inst.wait_for_log("127.0.0.5[127.0.0.5]:25 offered no supported AUTH mechanisms: "
                               "'PLAIN LOGIN'")
        self.assertIn("status=deferred (SASL authentication failed: server 127.0.0.5[127.0.0.5] "
                      "offered no compatible authentication mechanisms for this type of "
                      "connection security)", line)
        self.assertIn("dsn=4.7.0", line)
        self.wait_commands(server, 0, ["EHLO", "QUIT"])

    def test_wrong_password_defers_under_soft_bounce_and_bounces_without(self):
        server = self.peer("127.0.0.6")
        qid = self.send("u@wrong.test")
        line = self.outcome(qid)
        self.assertIn("status=deferred (SASL authentication failed; server 127.0.0.6[127.0.0.6] "
                      "said: 535 5.7.8 Error: authentication failed)", line)
        self.assertIn("dsn=4.7.8", line)
        self.assertEqual(server.auth_results, [("CRAM-MD5", USER, False)])
        qid2 = self.send("u@hardfail.test")
        line = self.outcome(qid2)
        self.assertIn("status=bounced (SASL authentication failed; server 127.0.0.6[127.0.0.6] "
                      "said: 535 5.7.8 Error: authentication failed)", line)
        self.assertIn("dsn=5.7.8", line)
        # The bounce notice reaches the sender's server; it and the defer
        # log carry the reason, never the password.
        self.notices.wait_for(lambda p: len(p.messages) >= 1, timeout=60)
        self.assertIn("SASL authentication failed", self.notices.messages[0])
        self.assertTrue(os.path.exists(self.inst.path("defer", qid)))
        self.assert_no_secret()

    def test_sender_entry_wins_over_the_host_entry(self):
        server = self.peer("127.0.0.7", passwords={"hostuser": PASSWORD,
                                                   "senderuser": PASSWORD})
        qid = self.send("u@bysender.test", sender="bob@sender.test")
        self.assertIn("status=sent", self.outcome(qid))
        qid = self.send("u@bysender.test", sender="carol@sender.test")
        self.assertIn("status=sent", self.outcome(qid))
        self.assertEqual(server.auth_results, [("CRAM-MD5", "senderuser", True),
                                               ("CRAM-MD5", "hostuser", True)])

    def test_dummy_auth_parameter(self):
        server = self.peer("127.0.0.8")
        qid = self.send("u@dummy.test")
        self.assertIn("status=sent", self.outcome(qid))
        mail, = [l for l in server.sessions[0] if l.startswith("MAIL")]
        self.assertTrue(mail.endswith(" AUTH=<>"), mail)

    def test_start_up_stops(self):
        for domain, text in [
                ("unknowntype.test", "unsupported SASL client implementation: dovecot"),
                ("nomaps.test", "fatal: specify a password table via the "
                                "`smtp_sasl_password_maps' configuration parameter")]:
            self.send("u@%s" % domain)
            self.inst.wait_for_log(text, timeout=30)
        self.inst.wait_for_log("fatal: SASL library initialization")
        server = self.peer("127.0.0.9")
        qid = self.send("u@cachename.test")
        self.assertIn("status=sent", self.outcome(qid))
        self.inst.wait_for_log("not compiled with TLS support -- ignoring the "
                               "smtp_sasl_auth_cache_name setting")
        self.assertEqual(len(server.sessions), 1)


if __name__ == "__main__":
    unittest.main()
