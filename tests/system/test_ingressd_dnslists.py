"""The SMTP server's DNS block and allow lists against a real name server
(dnsmasq, whose query log counts the lookups): query names of IPv4 and
IPv6 clients and of domains, answer patterns, the reply templates with
and without TXT text, and the allow lists' relay and failure rules."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from dns_peer import DnsPeer  # noqa: E402
from mail_instance import free_port  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from smtp_client import RawClient  # noqa: E402
from test_ingressd_identity import ipv6_in_new_networks  # noqa: E402

HOST = "mx.example.test"
SIX = "1.0." + "0." * 30  # ::1, last nibble first
LONG = ["a" * 200, "b" * 200, "c" * 200]
RECORDS = [
    "address=/2.0.0.127.bl.example/127.0.0.2",
    "txt-record=2.0.0.127.bl.example,listed at bl",
    "address=/3.0.0.127.bl.example/127.0.0.3",
    "address=/5.0.0.127.bl.example/127.0.0.10",
    "address=/6.0.0.127.bl.example/127.0.0.2",
    "txt-record=6.0.0.127.bl.example,one",
    "txt-record=6.0.0.127.bl.example,two",
    "address=/7.0.0.127.bl.example/127.0.0.2",
    "txt-record=7.0.0.127.bl.example,${rbl_code} $client",
    "address=/8.0.0.127.bl.example/127.0.0.2",
    "address=/%sbl.example/127.0.0.4" % SIX,
    "address=/bad.example.dbl.example/127.0.0.2",
    "address=/2.0.0.127.wl.example/127.0.0.5",
] + ["txt-record=8.0.0.127.bl.example,%s" % text for text in LONG]
SERVFAIL = ["wl.test"]
OK = "250 2.1.5 Ok"
LOCAL_RCPT = "user@%s" % HOST


class DnsLists(unittest.TestCase):

    def start(self, tables=None, six=False, **settings):
        self.port = free_port()
        cf = {"myhostname": HOST, "notify_classes": "", "local_recipient_maps": "",
              "ingressd_soft_error_limit": "100", "ingressd_hard_error_limit": "100"}
        # One server process: its cache is what the query counts show.
        listen = "127.0.0.1:%d inet n - n - 1 ingressd\n" % self.port
        if six:
            cf["inet_protocols"] = "all"
            listen += "[::1]:%d inet n - n - 1 ingressd\n" % self.port
        self.inst = MiniInstance(self, main_cf=cf, master_cf=listen,
                                 hosts="127.0.0.1 localhost\n")
        for name, text in (tables or {}).items():
            self.inst._write_config(name, text)
            path = os.path.join(self.inst.config_dir, name)
            settings = {k: v.replace("$" + name, path) for k, v in settings.items()}
        self.inst.write_main_cf(**settings)
        self.dns = DnsPeer(self.inst, RECORDS, servfail=SERVFAIL)
        self.inst.start()
        self.dns.start()
        self.inst.require_log()

    def rcpt(self, source, recipient=LOCAL_RCPT, sender="a@client.example", helo="c.example"):
        """The reply to RCPT TO in a new session from source."""
        address = ("::1" if ":" in source else "127.0.0.1", self.port)
        c = RawClient(None, sock=self.dns.connect(address, source=source))
        self.addCleanup(c.close)
        self.assertTrue(c.reply()[-1].startswith("220 "))
        self.assertTrue(c.command("EHLO " + helo)[-1].startswith("250 "))
        self.assertEqual(c.command("MAIL FROM:<%s>" % sender)[-1], "250 2.1.0 Ok")
        reply = c.command("RCPT TO:<%s>" % recipient)[-1]
        c.command("QUIT")
        return reply

    def queries(self, name):
        """The A queries for name in the name server's log so far."""
        with open(os.path.join(self.inst.root, "dns.log")) as f:
            return len(re.findall(r"query\[A\] %s from" % re.escape(name), f.read()))

    def test_client_lists_and_default_reply(self):
        self.start(ingressd_recipient_restrictions="reject_rbl_client bl.example, permit_auth_destination, reject")
        blocked = "554 5.7.1 Service unavailable; Client host [%s] blocked using bl.example"
        for source, expected in [
                ("127.0.0.2", blocked % "127.0.0.2" + "; listed at bl"),
                ("127.0.0.3", blocked % "127.0.0.3"),
                ("127.0.0.4", OK),
                # A TXT text is a value, never a template.
                ("127.0.0.7", blocked % "127.0.0.7" + "; ${rbl_code} $client")]:
            with self.subTest(source=source):
                self.assertEqual(self.rcpt(source), expected)
        self.inst.wait_for_log("NOQUEUE: reject: RCPT from unknown[127.0.0.3]: " +
                               blocked % "127.0.0.3" + ";")
        reply = self.rcpt("127.0.0.6")
        self.assertIn(reply, [blocked % "127.0.0.6" + "; one / two",
                              blocked % "127.0.0.6" + "; two / one"])
        # Answers are cached for the life of the process.
        self.rcpt("127.0.0.2")
        self.assertEqual(self.queries("2.0.0.127.bl.example"), 1)

    def test_ipv6_client(self):
        if not ipv6_in_new_networks():
            self.skipTest("IPv6 is off in new network namespaces")
        self.start(six=True, ingressd_recipient_restrictions="reject_rbl_client bl.example, permit_auth_destination, reject")
        self.assertEqual(self.rcpt("::1"), "554 5.7.1 Service unavailable; "
                         "Client host [::1] blocked using bl.example")

    def test_answer_patterns_share_one_lookup(self):
        self.start(ingressd_recipient_restrictions=(
            "reject_rbl_client bl.example=127.0.0.[2..4], permit_auth_destination, reject"))
        listed = "554 5.7.1 Service unavailable; Client host [%s] blocked using bl.example"
        self.assertEqual(self.rcpt("127.0.0.3"), listed % "127.0.0.3")
        self.assertEqual(self.rcpt("127.0.0.5"), OK)  # answers 127.0.0.10
        self.inst.stop()
        self.start(ingressd_recipient_restrictions=(
            "reject_rbl_client bl.example=127.0.0.2, reject_rbl_client bl.example=127.0.0.3,"
            " permit_auth_destination, reject"))
        self.assertEqual(self.rcpt("127.0.0.3"), listed % "127.0.0.3")
        self.assertEqual(self.queries("3.0.0.127.bl.example"), 1)

    def test_reply_templates(self):
        self.start(tables={"rbl_reply": "bl.example=127.0.0.2 $rbl_code $rbl_txt\n"
                                        "bl.example 350 not a rejection\n"},
                   rbl_reply_maps="texthash:$rbl_reply",
                   ingressd_recipient_restrictions=(
                       "reject_rbl_client bl.example=127.0.0.2, reject_rbl_client bl.example,"
                       " permit_auth_destination, reject"))
        reply = self.rcpt("127.0.0.8")
        self.assertEqual(len(reply), 510, reply)
        head = reply[len("554 5.7.1 "):]
        parts = head.split(" / ")
        self.assertEqual(sorted(p[0] for p in parts), ["a", "b", "c"])
        self.assertEqual(len(head), 500)
        # A template that is no rejection.
        self.assertEqual(self.rcpt("127.0.0.5"), "450 4.7.1 Service unavailable")
        self.inst.wait_for_log(
            "warning: rbl response code configuration error: 350 not a rejection")

    def test_domain_lists(self):
        self.start(ingressd_recipient_restrictions="reject_rhsbl_sender dbl.example, permit_auth_destination, reject")
        self.assertEqual(self.rcpt("127.0.0.4", sender="a@bad.example"),
                         "554 5.7.1 Service unavailable; Sender address [a@bad.example] "
                         "blocked using dbl.example")
        for sender in ("a@[127.0.0.1]", "a@host.123", "a@good.example"):
            with self.subTest(sender=sender):
                self.assertEqual(self.rcpt("127.0.0.4", sender=sender), OK)
        with open(os.path.join(self.inst.root, "dns.log")) as f:
            asked = re.findall(r"query\[A\] (\S+dbl\.example) from", f.read())
        self.assertEqual(sorted(asked), ["bad.example.dbl.example", "good.example.dbl.example"])

    def test_legacy_list_word(self):
        self.start(maps_rbl_domains="nothing.example, bl.example",
                   ingressd_recipient_restrictions="reject_maps_rbl, permit_auth_destination, "
                                                   "reject")
        self.assertEqual(self.rcpt("127.0.0.2"), "554 5.7.1 Service unavailable; Client host "
                         "[127.0.0.2] blocked using bl.example; listed at bl")
        self.assertEqual(self.rcpt("127.0.0.4"), OK)
        self.inst.wait_for_log('warning: support for restriction "reject_maps_rbl" will be '
                               'removed from Vantrel; use "reject_rbl_client domain-name" '
                               'instead')

    def test_allow_lists(self):
        self.start(ingressd_recipient_restrictions="permit_dnswl_client wl.example, "
                   "permit_dnswl_client wl.test, reject")
        self.assertEqual(self.rcpt("127.0.0.2"), OK)
        # Never for a relay recipient: no lookup, and the next word decides.
        self.assertEqual(self.rcpt("127.0.0.2", recipient="x@elsewhere.test"),
                         "554 5.7.1 <x@elsewhere.test>: Recipient address rejected: "
                         "Access denied")
        self.assertEqual(self.queries("2.0.0.127.wl.example"), 1)
        # A failed lookup turns the later rejection into a deferral.
        self.assertEqual(self.rcpt("127.0.0.4"),
                         "450 4.7.1 <127.0.0.4>: Client host rejected: Service unavailable")
        self.inst.wait_for_log("warning: 4.0.0.127.wl.test: RBL lookup error: ")


if __name__ == "__main__":
    unittest.main()
