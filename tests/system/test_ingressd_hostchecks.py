"""The SMTP server's tests of client names, HELO names, address domains,
backup mail exchangers and recipient tables (mini instance with cleanup
and rewrited). ingressd and dnsmasq share a network namespace; clients
connect from addresses of 127.0.0.0/8 whose records the test chooses."""

import os
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from attr_peer import AttrReader, encode_attrs, listen_unix  # noqa: E402
from dns_peer import DnsPeer  # noqa: E402
from mail_instance import free_port  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from smtp_client import RawClient  # noqa: E402
from system_accounts import add_test_user  # noqa: E402

HOST = "mx.example.test"
RECORDS = [
    "ptr-record=2.0.0.127.in-addr.arpa,client.example",
    "host-record=client.example,127.0.0.2",
    # The reverse name resolves to another address: forged.
    "ptr-record=3.0.0.127.in-addr.arpa,forged.example",
    "host-record=forged.example,127.0.0.9",
    # Names with one kind of record each.
    "host-record=a-only.example,127.0.0.20",
    "host-record=aaaa-only.example,fd00::20",
    "mx-host=mx-only.example,client.example,10",
    # Backup mail exchangers: mine.example is this host's address.
    "host-record=mine.example,127.0.0.1",
    "host-record=primary.example,127.0.0.9",
    "host-record=proxied.example,127.0.0.33",
    "mx-host=backup.example,primary.example,10",
    "mx-host=backup.example,mine.example,20",
    "mx-host=proxy.example,primary.example,10",
    "mx-host=proxy.example,proxied.example,20",
    "mx-host=onelevel.example,primary.example,10",
    "mx-host=onelevel.example,mine.example,10",
    "mx-host=iamprimary.example,mine.example,10",
    "mx-host=iamprimary.example,primary.example,20",
    "mx-host=hostfail.example,primary.example,10",
    "mx-host=hostfail.example,broken.test,20",
]
SERVFAIL = ["broken.test", "6.0.0.127.in-addr.arpa"]
LOCAL = ["example", "7.0.0.127.in-addr.arpa"]

CLIENT_UNKNOWN = "%d 4.7.1 Client host rejected: cannot find your hostname, [%s]"
REVERSE_UNKNOWN = "%d 4.7.1 Client host rejected: cannot find your reverse hostname, [%s]"
RELAY_DENIED = "554 5.7.1 <%s>: Relay access denied"
OK = "250 2.1.5 Ok"


class HostChecks(unittest.TestCase):

    services = ("cleanup", "rewrited")

    def start(self, tables=None, **settings):
        """An instance with its name server; "$name" in a setting becomes
        the path of that file of tables."""
        self.port = free_port()
        cf = {"myhostname": HOST, "notify_classes": "",
              "ingressd_soft_error_limit": "100", "ingressd_hard_error_limit": "100"}
        self.inst = MiniInstance(self, services=self.services, main_cf=cf, master_cf=(
            "127.0.0.1:%d inet n - n - - ingressd\n" % self.port),
            hosts="127.0.0.1 localhost\n")
        for name, text in (tables or {}).items():
            self.inst._write_config(name, text)
            path = os.path.join(self.inst.config_dir, name)
            settings = {k: v.replace("$" + name, path) for k, v in settings.items()}
        self.inst.write_main_cf(**settings)
        self.dns = DnsPeer(self.inst, RECORDS, servfail=SERVFAIL, local=LOCAL)
        self.inst.start()
        self.dns.start()
        self.inst.require_log()
        return self.inst

    def client(self, source="127.0.0.2"):
        c = RawClient(None, sock=self.dns.connect(("127.0.0.1", self.port), source=source))
        self.addCleanup(c.close)
        self.assertTrue(c.reply()[-1].startswith("220 "))
        return c

    def session(self, steps, source="127.0.0.2"):
        c = self.client(source)
        for command, expected in steps:
            with self.subTest(command=command, source=source):
                reply = c.command(command)[-1]
                if isinstance(expected, re.Pattern):
                    self.assertRegex(reply, expected)
                else:
                    self.assertEqual(reply, expected)
        c.command("QUIT")

    def cases(self, cases):
        """Each case: name, settings, the (source, steps) sessions."""
        for name, settings, sessions in cases:
            with self.subTest(case=name):
                self.start(**settings)
                for source, steps in sessions:
                    self.session(steps, source)
                self.inst.stop()


def mail(helo="c.example", sender="a@client.example"):
    return [("EHLO " + helo, "250 DSN"), ("MAIL FROM:<%s>" % sender, "250 2.1.0 Ok")]


LOCAL_RCPT = "RCPT TO:<user@%s>" % HOST


class ClientNames(HostChecks):

    def test_client_name_statuses(self):
        self.cases([
            ("unknown client", {"ingressd_client_restrictions": "reject_unknown_client_hostname"},
             [("127.0.0.2", mail() + [(LOCAL_RCPT, OK)]),
              ("127.0.0.3", mail() + [(LOCAL_RCPT, CLIENT_UNKNOWN % (450, "127.0.0.3"))]),
              ("127.0.0.6", mail() + [(LOCAL_RCPT, CLIENT_UNKNOWN % (450, "127.0.0.6"))])]),
            ("a forged name is permanent",
             {"ingressd_client_restrictions": "reject_unknown_client",
              "unknown_client_reject_code": "550"},
             [("127.0.0.3", mail() + [(LOCAL_RCPT, CLIENT_UNKNOWN.replace("4.7.1", "5.7.1") % (550, "127.0.0.3"))]),
              ("127.0.0.6", mail() + [(LOCAL_RCPT, CLIENT_UNKNOWN % (450, "127.0.0.6"))])]),
            ("reverse name",
             {"ingressd_client_restrictions": "reject_unknown_reverse_client_hostname",
              "unknown_client_reject_code": "550"},
             [("127.0.0.3", mail() + [(LOCAL_RCPT, OK)]),
              ("127.0.0.7", mail() + [(LOCAL_RCPT, REVERSE_UNKNOWN.replace("4.7.1", "5.7.1") % (550, "127.0.0.7"))]),
              ("127.0.0.6", mail() + [(LOCAL_RCPT, REVERSE_UNKNOWN % (450, "127.0.0.6"))])]),
        ])


def helo_case(helo, expected):
    return [("EHLO " + helo, "250 DSN"), ("MAIL FROM:<a@client.example>", "250 2.1.0 Ok"),
            (LOCAL_RCPT, expected)]


class HeloNames(HostChecks):

    def test_helo_syntax(self):
        invalid = "501 5.5.2 <%s>: Helo command rejected: Invalid name"
        fqdn = "504 5.5.2 <%s>: Helo command rejected: need fully-qualified hostname"
        literal = "501 5.5.2 <%s>: Helo command rejected: invalid ip address"
        self.start(ingressd_helo_restrictions="reject_invalid_helo_hostname, "
                   "reject_non_fqdn_helo_hostname")
        for helo, expected in [
                ("host.example.", OK),
                ("host.example..", invalid % "host.example.."),
                ("bad_name!.example", invalid % "bad_name!.example"),
                ("127.0.0.2", fqdn % "127.0.0.2"),
                ("host", fqdn % "host"),
                ("host.", fqdn % "host."),
                ("[127.0.0.2]", OK),
                ("[1.2.3]", literal % "[1.2.3]"),
                ("[IPv6:::1]", OK)]:
            self.session(helo_case(helo, expected))
        # A bare address is a valid numeric address.
        self.inst.stop()
        self.start(ingressd_helo_restrictions="reject_invalid_helo_hostname")
        self.session(helo_case("127.0.0.2", OK))

    def test_helo_in_dns(self):
        not_found = "450 4.7.1 <%s>: Helo command rejected: Host not found"
        self.start(ingressd_helo_restrictions="reject_unknown_helo_hostname")
        for helo, expected in [("a-only.example", OK), ("aaaa-only.example", OK),
                               ("mx-only.example", OK),
                               ("ghost.example", not_found % "ghost.example"),
                               ("broken.test", not_found % "broken.test")]:
            self.session(helo_case(helo, expected))

    def test_helo_servfail_actions(self):
        not_found = "450 4.7.1 <broken.test>: Helo command rejected: Host not found"
        self.cases([
            ("defer answers at once",
             {"ingressd_helo_restrictions": "reject_unknown_helo_hostname, permit",
              "unknown_helo_hostname_tempfail_action": "defer"},
             [("127.0.0.2", helo_case("broken.test", not_found))]),
            ("defer_if_permit turns a later permit into 450",
             {"ingressd_helo_restrictions": "reject_unknown_helo_hostname, permit"},
             [("127.0.0.2", helo_case("broken.test", not_found))]),
            ("defer_if_permit gives way to a later reject",
             {"ingressd_helo_restrictions": "reject_unknown_helo_hostname",
              "ingressd_recipient_restrictions": "reject"},
             [("127.0.0.2", helo_case(
                 "broken.test",
                 "554 5.7.1 <user@%s>: Recipient address rejected: Access denied" % HOST))]),
        ])


class AddressDomains(HostChecks):

    def test_address_domains(self):
        fqdn = "504 5.5.2 <%s>: Sender address rejected: need fully-qualified address"
        sender_nf = "450 4.1.8 <%s>: Sender address rejected: Domain not found"
        self.start(ingressd_sender_restrictions="reject_non_fqdn_sender, "
                   "reject_unknown_sender_domain")
        for sender, expected in [
                ("user@host", fqdn % "user@host"), ("user", fqdn % "user"),
                ("user@a-only.example", OK), ("user@aaaa-only.example", OK),
                ("user@mx-only.example", OK), ("user@%s" % HOST, OK),
                ("user@[127.0.0.1]", OK),
                ("user@ghost.example", sender_nf % "user@ghost.example")]:
            c = self.client()
            c.command("EHLO c.example")
            with self.subTest(sender=sender):
                self.assertEqual(c.command("MAIL FROM:<%s>" % sender)[-1], "250 2.1.0 Ok")
                self.assertEqual(c.command(LOCAL_RCPT)[-1], expected)
        # The server is asked about the unknown domain, never about a
        # local domain or an address literal.
        queries = self.dns.queries()
        self.assertTrue(any("ghost.example" in q for q in queries), queries)
        self.assertFalse([q for q in queries if HOST in q or "1.0.0.127.in-addr" in q], queries)
        # The recipient form.
        self.inst.stop()
        self.start(ingressd_recipient_restrictions="reject_unknown_recipient_domain, "
                   "permit_mynetworks, reject_unauth_destination")
        self.session(mail() + [
            ("RCPT TO:<user@ghost.example>",
             "450 4.1.2 <user@ghost.example>: Recipient address rejected: Domain not found"),
            ("RCPT TO:<user@mx-only.example>", OK)])


class BackupMx(HostChecks):

    def test_permit_mx_backup(self):
        rcpt = "permit_mx_backup, reject_unauth_destination"
        hostfail = re.compile(r"^450 4\.4\.4 <u@hostfail\.example>: Recipient address rejected: "
                              r"Unable to look up mail exchanger host broken\.test: .+$")
        self.cases([
            ("backup MX", {"ingressd_recipient_restrictions": rcpt,
                           "proxy_interfaces": "127.0.0.33"},
             [("127.0.0.2", mail() + [
                 ("RCPT TO:<u@backup.example>", OK),
                 ("RCPT TO:<u@proxy.example>", OK),
                 ("RCPT TO:<u@onelevel.example>", RELAY_DENIED % "u@onelevel.example"),
                 ("RCPT TO:<u@iamprimary.example>", RELAY_DENIED % "u@iamprimary.example")])]),
            ("backup networks exclude the primary",
             {"ingressd_recipient_restrictions": rcpt,
              "permit_mx_backup_networks": "127.0.0.1/32"},
             [("127.0.0.2", mail() + [
                 ("RCPT TO:<u@backup.example>", RELAY_DENIED % "u@backup.example")])]),
            ("a failing MX host defers the relay denial",
             {"ingressd_recipient_restrictions": rcpt},
             [("127.0.0.2", mail() + [("RCPT TO:<u@hostfail.example>", hostfail)])]),
        ])


class OtherWords(HostChecks):

    def test_pipelining_and_plaintext(self):
        self.start(ingressd_data_restrictions="reject_unauth_pipelining",
                   ingressd_client_restrictions="")
        c = self.client()
        c.command("HELO c.example")
        c.command("MAIL FROM:<a@client.example>")
        c.command(LOCAL_RCPT)
        c.send("DATA\r\nSubject: x\r\n\r\nbody\r\n.\r\n")
        self.assertEqual(c.reply()[-1], "503 5.5.0 <DATA>: Data command rejected: "
                         "Improper use of SMTP command pipelining")
        c.close()
        self.inst.stop()
        self.start(ingressd_recipient_restrictions="reject_plaintext_session, "
                   "reject_unauth_destination")
        self.session(mail() + [(LOCAL_RCPT, "450 4.7.1 Session encryption is required")])

    def test_login_checks_without_sasl(self):
        self.start(ingressd_sender_restrictions="reject_sender_login_mismatch")
        self.session(mail() + [(LOCAL_RCPT, OK)])
        for word in ("reject_authenticated_sender_login_mismatch",
                     "reject_unauthenticated_sender_login_mismatch"):
            self.inst.wait_for_log("warning: restriction `%s' ignored: no SASL support" % word)


USERS = "alice x\nbob x\n"
CANONICAL = "renamed@%s alice\n" % HOST
VALIAS = "known@valias.example alice\n"
VMAILBOX = "box@vbox.example vbox/\n"
RELAYED = "ok@relay.example x\n"
TABLES = {"users": USERS, "canonical": CANONICAL, "valias": VALIAS, "vmailbox": VMAILBOX,
          "relayed": RELAYED}
TABLE_SETTINGS = {
    "local_recipient_maps": "texthash:$users",
    "canonical_maps": "texthash:$canonical",
    "virtual_alias_domains": "valias.example",
    "virtual_alias_maps": "texthash:$valias",
    "virtual_mailbox_domains": "vbox.example",
    "virtual_mailbox_maps": "texthash:$vmailbox",
    "relay_domains": "relay.example",
    "relay_recipient_maps": "texthash:$relayed",
}
UNKNOWN = "550 5.1.1 <%s>: Recipient address rejected: User unknown%s"


def rcpt(addr, expected):
    return ("RCPT TO:<%s>" % addr, expected)


class RecipientTables(HostChecks):

    def table_session(self, steps, tables=TABLES, **settings):
        merged = dict(TABLE_SETTINGS)
        merged.update(settings)
        self.start(tables, **merged)
        self.session(mail() + steps)
        self.inst.stop()

    def test_recipient_tables(self):
        local = " in local recipient table"
        self.table_session([
            rcpt("alice@" + HOST, OK),
            rcpt("nobody@" + HOST, UNKNOWN % ("nobody@" + HOST, local)),
            rcpt("postmaster@" + HOST, OK), rcpt("MAILER-DAEMON@" + HOST, OK),
            rcpt("double-bounce@" + HOST, OK),
            rcpt("renamed@" + HOST, OK),
            rcpt("known@valias.example", OK),
            rcpt("who@valias.example", UNKNOWN % ("who@valias.example",
                                                   " in virtual alias table")),
            rcpt("box@vbox.example", OK),
            rcpt("nobox@vbox.example", UNKNOWN % ("nobox@vbox.example",
                                                   " in virtual mailbox table")),
            rcpt("ok@relay.example", OK),
            rcpt("no@relay.example", UNKNOWN % ("no@relay.example", " in relay recipient table")),
        ])
        self.inst.wait_for_log(": reject: RCPT from client.example[127.0.0.2]: " +
                               UNKNOWN % ("nobody@" + HOST, local))

    def test_switches_of_the_implicit_check(self):
        nobody = "nobody@" + HOST
        for settings, expected in [
                ({"show_user_unknown_table_name": "no"}, UNKNOWN % (nobody, "")),
                ({"local_recipient_maps": ""}, OK),
                ({"receive_override_options": "no_unknown_recipient_checks"}, OK),
                ({"ingressd_recipient_restrictions": "warn_if_reject reject_unlisted_recipient "
                  "permit_mynetworks reject_unauth_destination"},
                 UNKNOWN % (nobody, " in local recipient table")),
                ({"ingressd_reject_unlisted_recipient": "no"}, OK),
                ({"ingressd_reject_unlisted_recipient": "no",
                  "ingressd_recipient_restrictions": "check_recipient_maps permit_mynetworks "
                  "reject_unauth_destination"},
                 UNKNOWN % (nobody, " in local recipient table"))]:
            with self.subTest(**settings):
                self.table_session([rcpt(nobody, expected)], **settings)

    def test_unlisted_sender_and_table_failures(self):
        self.start(TABLES, **TABLE_SETTINGS, ingressd_sender_restrictions="reject_unlisted_sender")
        c = self.client()
        c.command("EHLO c.example")
        c.command("MAIL FROM:<nobody@%s>" % HOST)
        self.assertEqual(c.command(LOCAL_RCPT.replace("user", "alice"))[-1],
                         "550 5.1.0 <nobody@%s>: Sender address rejected: User unknown in "
                         "local recipient table" % HOST)
        c.close()
        self.inst.stop()
        self.table_session([rcpt("alice@" + HOST,
                                 "451 4.3.0 <alice@%s>: Temporary lookup failure" % HOST)],
                           local_recipient_maps="fail:broken")


PENDING = re.compile(r"^450 4\.1\.[17] <[^>]+>: (Recipient|Sender) address rejected: "
                     r"unverified address: (Address verification in progress|No such mailbox)$")


class Verification(HostChecks):
    """Probes through the real verify service, schedd and local; the
    cache is in memory."""

    services = ("cleanup", "rewrited", "verify", "schedd", "local", "bounce")

    def start_verifying(self, **settings):
        cf = {"address_verify_map": "", "address_verify_poll_count": "1", "alias_maps": "",
              "address_verify_poll_delay": "1s",
              "ingressd_recipient_restrictions":
              "reject_unverified_recipient, permit_mynetworks, reject_unauth_destination"}
        cf.update(settings)
        self.start(**cf)
        self.account = add_test_user(self, self.inst, "vhc%d" % os.getpid())

    def answer_after_probe(self, c, command):
        """The first reply is the probe's; then the cached result."""
        self.assertRegex(c.command(command)[-1], PENDING)
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline:
            reply = c.command(command)[-1]
            if not PENDING.match(reply):
                return reply
            time.sleep(0.5)
        self.fail("no verification result for %s; log:\n%s" % (command, self.inst.log_text()))

    def test_recipient_and_sender_verification(self):
        self.start_verifying(unverified_recipient_reject_code="550",
                             unverified_sender_reject_code="550",
                             unverified_recipient_reject_reason="No such mailbox")
        c = self.client()
        c.command("EHLO c.example")
        c.command("MAIL FROM:<a@client.example>")
        self.assertEqual(self.answer_after_probe(
            c, "RCPT TO:<%s@%s>" % (self.account.pw_name, HOST)), OK)
        nobody = "nobody-here@" + HOST
        self.assertEqual(self.answer_after_probe(c, "RCPT TO:<%s>" % nobody),
                         "550 5.1.1 <%s>: Recipient address rejected: undeliverable address: "
                         "No such mailbox" % nobody)
        c.command("RSET")
        # The sender form, with the service's own reason.
        self.inst.write_main_cf(ingressd_sender_restrictions="reject_unverified_sender")
        c2 = self.client()
        c2.command("EHLO c.example")
        c2.command("MAIL FROM:<%s>" % nobody)
        reply = c2.command(LOCAL_RCPT.replace("user", self.account.pw_name))[-1]
        self.assertRegex(reply, r"^550 5\.1\.7 <%s>: Sender address rejected: undeliverable "
                         r"address: .+" % re.escape(nobody))
        self.assertNotIn("No such mailbox", reply)

    def test_reject_code_250_accepts(self):
        self.start_verifying(unverified_recipient_reject_code="250")
        c = self.client()
        c.command("EHLO c.example")
        c.command("MAIL FROM:<a@client.example>")
        self.assertEqual(self.answer_after_probe(c, "RCPT TO:<nobody-here@%s>" % HOST), OK)


class RefusingVerify:
    """The verify endpoint of an instance answering every query with a
    failed request status, as the service does for a request it refuses."""

    def __init__(self, inst):
        self.sock = listen_unix(inst.path("private", "verify"), 16, lambda conn: threading.Thread(
            target=self.serve, args=(conn,), daemon=True).start())

    @staticmethod
    def serve(conn):
        with conn:
            reader = AttrReader(conn)
            try:
                while reader.read() is not None:
                    conn.sendall(encode_attrs(("status", 1), ("recipient_status", 0),
                                              ("reason", "")))
            except OSError:
                pass

    def close(self):
        self.sock.close()


class VerificationFailure(HostChecks):
    """A verify service that cannot answer never rejects for good."""

    def test_service_failure(self):
        self.start(ingressd_recipient_restrictions="reject_unverified_recipient, "
                   "permit_mynetworks, reject_unauth_destination",
                   ingressd_sender_restrictions="reject_unverified_sender")
        self.inst.peers["verify"] = RefusingVerify(self.inst)
        self.addCleanup(self.inst.peers["verify"].close)
        c = self.client()
        c.command("EHLO c.example")
        self.assertEqual(c.command("MAIL FROM:<a@client.example>")[-1], "250 2.1.0 Ok")
        self.assertEqual(c.command(LOCAL_RCPT)[-1],
                         "450 4.1.7 <a@client.example>: Sender address rejected: address "
                         "verification problem")
        c.command("RSET")
        self.inst.write_main_cf(ingressd_sender_restrictions="")
        c = self.client()
        c.command("EHLO c.example")
        c.command("MAIL FROM:<a@client.example>")
        self.assertEqual(c.command(LOCAL_RCPT)[-1],
                         "450 4.1.1 <user@%s>: Recipient address rejected: address "
                         "verification problem" % HOST)
        self.inst.wait_for_log("verify service failure")


if __name__ == "__main__":
    unittest.main()
