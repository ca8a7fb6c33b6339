"""The SMTP server's view of its clients' names, with a real name server:
ingressd under the harness's master and dnsmasq share a network namespace
of their own; clients connect from addresses of 127.0.0.0/8 whose reverse
and forward records each tell a different story."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from dns_peer import DnsPeer  # noqa: E402
from mail_instance import MailInstance, free_port  # noqa: E402
from smtp_client import RawClient  # noqa: E402

HOST = "mx.example.test"

RECORDS = [
    "ptr-record=2.0.0.127.in-addr.arpa,client.example",
    "host-record=client.example,127.0.0.2",
    # The reverse name resolves to another address only.
    "ptr-record=3.0.0.127.in-addr.arpa,forged.example",
    "address=/forged.example/127.0.0.9",
    # The reverse name does not exist.
    "ptr-record=4.0.0.127.in-addr.arpa,ghost.example",
    # The reverse name's own lookup fails.
    "ptr-record=5.0.0.127.in-addr.arpa,broken.test",
    # A reverse name that is an address would confirm itself.
    "ptr-record=8.0.0.127.in-addr.arpa,127.0.0.8",
]

# Client address, the verified name, the reverse name, and the warning
# logged about them (None: none). The name status that each row
# exercises: 2, 6, 6, 4, then 4, 5 and 5 for the reverse lookups that fail.
CLIENTS = [
    ("127.0.0.2", "client.example", "client.example", None),
    ("127.0.0.3", "unknown", "forged.example",
     "hostname forged.example does not resolve to address 127.0.0.3"),
    ("127.0.0.4", "unknown", "ghost.example",
     "hostname ghost.example does not resolve to address 127.0.0.4: Name or service not known"),
    ("127.0.0.5", "unknown", "broken.test",
     "hostname broken.test does not resolve to address 127.0.0.5: "
     "Temporary failure in name resolution"),
    ("127.0.0.6", "unknown", "unknown", None),
    ("127.0.0.7", "unknown", "unknown", None),
    ("127.0.0.8", "unknown", "unknown", "numeric hostname: 127.0.0.8"),
]


def ipv6_in_new_networks():
    try:
        with open("/proc/sys/net/ipv6/conf/default/disable_ipv6") as f:
            return f.read().strip() == "0"
    except OSError:
        return False


class ClientNames(unittest.TestCase):

    def start(self, **settings):
        self.port = free_port()
        cf = {"myhostname": HOST,
              "ingressd_reject_footer": "name=$client_name reverse=$reverse_client_name"}
        cf.update(settings)
        self.inst = MailInstance(self, main_cf=cf, master_cf=(
            "127.0.0.1:%d inet n - n - - ingressd\n" % self.port), hosts="127.0.0.1 localhost\n")
        self.dns = DnsPeer(self.inst, RECORDS, servfail=["broken.test", "6.0.0.127.in-addr.arpa"],
                           local=["example", "4.0.0.127.in-addr.arpa", "7.0.0.127.in-addr.arpa"])
        self.inst.start()
        self.dns.start()
        self.inst.require_log()
        return self.inst

    def client(self, addr):
        c = RawClient(None, sock=self.dns.connect(("127.0.0.1", self.port), source=addr))
        self.addCleanup(c.close)
        self.assertTrue(c.reply()[0].startswith("220 "))
        return c

    def test_reverse_and_forward_lookups(self):
        inst = self.start()
        for addr, name, reverse, warning in CLIENTS:
            with self.subTest(client=addr):
                c = self.client(addr)
                self.assertEqual(c.command("bogus"), [
                    "502-5.5.2 Error: command not recognized",
                    "502 5.5.2 name=%s reverse=%s" % (name, reverse)])
                c.command("QUIT")
                inst.wait_for_log("disconnect from %s[%s]" % (name, addr))
                mentioned = re.compile(r"^warning: .*\b%s\b" % re.escape(addr))
                warnings = [t for t in inst.log_texts() if mentioned.search(t)]
                self.assertEqual(warnings, [] if warning is None else ["warning: " + warning])

    def test_ipv6_client_is_confirmed_by_its_ipv6_address(self):
        if not ipv6_in_new_networks():
            self.skipTest("IPv6 is off in new network namespaces")
        port = free_port()
        inst = MailInstance(self, main_cf={
            "myhostname": HOST, "inet_protocols": "all",
            "ingressd_reject_footer": "name=$client_name address=$client_address",
        }, master_cf="[::1]:%d inet n - n - - ingressd\n" % port, hosts="127.0.0.1 localhost\n")
        dns = DnsPeer(inst, [
            "ptr-record=1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa,"
            "six.example", "host-record=six.example,127.0.0.9,::1"])
        inst.start()
        dns.start()
        c = RawClient(None, sock=dns.connect(("::1", port)))
        self.addCleanup(c.close)
        self.assertTrue(c.reply()[0].startswith("220 "))
        self.assertEqual(c.command("bogus")[-1], "502 5.5.2 name=six.example address=::1")
        inst.require_log()
        inst.wait_for_log("connect from six.example[::1]")

    def test_no_lookup_when_turned_off(self):
        inst = self.start(ingressd_peername_lookup="no")
        c = self.client("127.0.0.2")
        self.assertEqual(c.command("bogus")[-1], "502 5.5.2 name=unknown reverse=unknown")
        c.command("QUIT")
        inst.wait_for_log("disconnect from unknown[127.0.0.2]")
        with open(os.path.join(inst.root, "dns.log")) as f:
            queries = f.read()
        self.assertIn("query[A] ready.invalid", queries)  # queries are logged
        self.assertNotIn("2.0.0.127.in-addr.arpa", queries)


if __name__ == "__main__":
    unittest.main()
