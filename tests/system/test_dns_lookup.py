"""DNS lookups of the DNS library through tests/tools/dns_driver, inside an
instance's own network and mount namespace: against dnsmasq serving test
zones, and against a scripted responder on 127.0.0.2 whose replies are
hostile (alias loops, bad names, bad classes and lengths, compression
loops, replies truncated beyond the largest buffer, failing rcodes)."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from dns_peer import DnsPeer  # noqa: E402
from dns_responder import DnsResponder, big_txt_count  # noqa: E402
from mail_instance import TOOLS_DIR, MailInstance  # noqa: E402

DRIVER = os.path.abspath(os.path.join(TOOLS_DIR, "dns_driver"))
RR_LINE = re.compile(r"qname=(\S+) rname=(\S+) type=(\S+) class=(\d+) ttl=(\d+) pref=(\d+) "
                     r"data=(.*)$")
RESOLVER_OPTIONS = "timeout:1 attempts:1"


def parse(output):
    """One dict per lookup: status (int), why, fqdn, options, and rrs, a
    list of (qname, rname, type, pref, data)."""
    lookups = []
    for line in output.splitlines():
        key, _, rest = line.partition(" ")
        if key == "lookup":
            lookups.append({"lookup": rest, "rrs": []})
        elif key == "rr":
            m = RR_LINE.match(rest)
            qname, rname, rtype, _, _, pref, data = m.groups()
            lookups[-1]["rrs"].append((qname, rname, rtype, int(pref), data))
        else:
            lookups[-1][key] = int(rest) if key == "status" else rest
    return lookups


class DriverTest(unittest.TestCase):

    def lookups(self, *args):
        """Runs one dns_driver with args; returns (lookups, stderr)."""
        r = self.dns.run([DRIVER] + list(args))
        self.assertEqual(r.returncode, 0, r.stderr)
        return parse(r.stdout), r.stderr


class DnsmasqZones(DriverTest):

    RECORDS = [
        "mx-host=mail.test,mx1.mail.test,10",
        "mx-host=mail.test,mx2.mail.test,20",
        "host-record=mx1.mail.test,127.0.0.21,fd00::21",
        "host-record=mx2.mail.test,127.0.0.22",
        "cname=alias.test,mx1.mail.test",
        "txt-record=txt.test,\"hello world\"",
        "host-record=mailhost.test,127.0.0.23",
        "host-record=mail.inner.test,127.0.0.24",
    ]

    def setUp(self):
        self.inst = MailInstance(self)
        # "inner" and "" (names without a dot) are answered NXDOMAIN.
        self.dns = DnsPeer(self.inst, self.RECORDS, servfail=["broken.invalid"],
                           local=["test", "inner", ""], options=RESOLVER_OPTIONS, search="test")
        self.inst.start()
        self.dns.start()

    def test_records_of_each_type(self):
        (mx, a, aaaa, alias, text), _ = self.lookups(
            "mail.test", "MX", "mx1.mail.test", "A", "mx1.mail.test", "AAAA", "alias.test", "A",
            "txt.test", "TXT")
        for lookup in (mx, a, aaaa, alias, text):
            self.assertEqual(lookup["status"], 0, lookup)
        self.assertEqual(sorted(mx["rrs"]), [
            ("mail.test", "mail.test", "MX", 10, "mx1.mail.test"),
            ("mail.test", "mail.test", "MX", 20, "mx2.mail.test")])
        self.assertEqual(a["rrs"], [("mx1.mail.test", "mx1.mail.test", "A", 0, "127.0.0.21")])
        self.assertEqual(aaaa["rrs"], [("mx1.mail.test", "mx1.mail.test", "AAAA", 0, "fd00::21")])
        # One query: the alias and its target's address in one answer.
        self.assertEqual(alias["rrs"], [("alias.test", "mx1.mail.test", "A", 0, "127.0.0.21")])
        self.assertEqual(alias["fqdn"], "mx1.mail.test")
        self.assertEqual(text["rrs"], [("txt.test", "txt.test", "TXT", 0, "hello world")])

    def test_failures_of_the_name_service(self):
        (nxdomain, nodata, servfail, numeric), _ = self.lookups(
            "nosuch.test", "MX", "mx2.mail.test", "AAAA", "broken.invalid", "A", "1.2.3.4", "MX")
        self.assertEqual((nxdomain["status"], nxdomain["why"]), (
            -3, "Host or domain name not found. Name service error for name=nosuch.test type=MX: "
            "Host not found"))
        self.assertEqual((nodata["status"], nodata["why"]), (
            -3, "Host or domain name not found. Name service error for name=mx2.mail.test "
            "type=AAAA: Host found but no data record of requested type"))
        self.assertEqual((servfail["status"], servfail["why"]), (
            -2, "Host or domain name not found. Name service error for name=broken.invalid "
            "type=A: Host not found, try again"))
        self.assertEqual((numeric["status"], numeric["why"]), (
            -3, "Name service error for 1.2.3.4: invalid host or domain name"))
        with open(os.path.join(self.inst.root, "dns.log")) as f:
            queries = f.read()
        self.assertIn("query[MX] nosuch.test", queries)
        self.assertNotIn("1.2.3.4", queries)

    def test_search_bits_apply_to_one_lookup(self):
        # The search and default-domain bits are set for one lookup only:
        # the next lookup without them queries the name as it stands, and
        # the resolver's own bits (both set here) are back after each.
        lookups, _ = self.lookups("-f", "dnsrch", "mail.inner", "A", "-f", "0", "mail.inner", "A",
                                  "-f", "defnames", "mailhost", "A", "-f", "0", "mailhost", "A")
        self.assertEqual([x["status"] for x in lookups], [0, -3, 0, -3])
        self.assertEqual(lookups[0]["rrs"],
                         [("mail.inner", "mail.inner.test", "A", 0, "127.0.0.24")])
        self.assertEqual(lookups[2]["rrs"], [("mailhost", "mailhost.test", "A", 0, "127.0.0.23")])
        self.assertEqual({x["options"] for x in lookups}, {"defnames,dnsrch"})


class HostileReplies(DriverTest):

    def setUp(self):
        self.inst = MailInstance(self)
        self.dns = DnsPeer(self.inst, [], local=["test"], nameserver="127.0.0.2",
                           options=RESOLVER_OPTIONS)
        self.inst.start()
        self.dns.start()
        self.responder = DnsResponder(self, self.dns.netns)
        self.responder.start()

    def test_alias_chains_end_after_ten_rounds(self):
        (one, nine, ten), stderr = self.lookups(
            "cname1.bad.test", "A", "cname9.bad.test", "A", "cname10.bad.test", "A")
        self.assertEqual(one["status"], 0)
        self.assertEqual(one["rrs"], [("cname1.bad.test", "cname0.bad.test", "A", 0,
                                       "127.0.0.10")])
        self.assertEqual(nine["status"], 0)
        self.assertEqual((ten["status"], ten["why"]), (-3, "Name server loop for cname0.bad.test"))
        self.assertIn("dns_lookup: Name server loop for cname0.bad.test", stderr)
        # Two rounds for cname1, ten for cname9 and ten for cname10, which
        # never asks for cname0.
        chain = sum(self.responder.count("cname%d.bad.test" % n, "A") for n in range(11))
        self.assertEqual(chain, 22)
        self.assertEqual(self.responder.count("cname0.bad.test", "A"), 2)

    def test_bad_names_in_replies_are_invalid(self):
        (numeric, owner), stderr = self.lookups("numeric-mx.bad.test", "MX",
                                                "bad-owner.bad.test", "A")
        self.assertEqual((numeric["status"], numeric["why"]), (
            -5, "Name service error for name=numeric-mx.bad.test type=MX: "
            "Malformed or unexpected name server reply"))
        self.assertIn("warning: numeric domain name in resource data of MX record for "
                      "numeric-mx.bad.test: 1.2.3.4", stderr)
        self.assertEqual(owner["status"], -5)
        self.assertIn("warning: malformed domain name in resource name of A record for "
                      "bad-owner.bad.test: bad!owner.bad.test", stderr)

    def test_malformed_replies_are_temporary_failures(self):
        cases = [("class3", "A", "warning: dns_get_fixed: bad class: 3"),
                 ("short-a", "A", "warning: extract_answer: bad address length: 5"),
                 ("overcount", "A", None),
                 ("loop-owner", "A", None),
                 ("loop-mx", "MX", None)]
        args = []
        for label, rtype, _ in cases:
            args += [label + ".bad.test", rtype]
        lookups, stderr = self.lookups(*args)
        for (label, _, warning), lookup in zip(cases, lookups):
            with self.subTest(reply=label):
                self.assertEqual(lookup["status"], -2)
                self.assertEqual(lookup["rrs"], [])
                if warning:
                    self.assertIn(warning, stderr)

    def test_txt_texts_stay_inside_their_data(self):
        lookups, _ = self.lookups("txt-control.bad.test", "TXT", "txt-long-length.bad.test", "TXT",
                                  "txt-empty.bad.test", "TXT")
        self.assertEqual([(x["status"], [r[4] for r in x["rrs"]]) for x in lookups],
                         [(0, ["ab d"]), (0, ["abc"]), (0, [""])])

    def test_truncated_replies_grow_the_buffer_to_its_limit(self):
        # The buffer stays grown for the rest of a process: one each.
        (big,), _ = self.lookups("big20k.bad.test", "TXT")
        (bigger,), stderr = self.lookups("big40k.bad.test", "TXT")
        # 4096, 8192, 16384 come back cut over TCP; 32768 holds it all.
        self.assertEqual(big["status"], 0, big)
        texts = [r[4][:11] for r in big["rrs"]]
        self.assertEqual(texts, ["record-%04d" % n for n in range(big_txt_count(20000))])
        self.assertEqual(self.responder.count("big20k.bad.test", "TXT", "tcp"), 4)
        # Still cut at 32768: used as it stands, and its records run past it.
        self.assertEqual(self.responder.count("big40k.bad.test", "TXT", "tcp"), 4)
        self.assertRegex(stderr, r"warning: reply length \d+ > buffer length 32768 "
                                 r"for name=big40k\.bad\.test type=TXT")
        self.assertEqual(bigger["status"], -2)

    def test_failing_response_codes(self):
        lookups, _ = self.lookups("servfail.bad.test", "A", "refused.bad.test", "A",
                                  "formerr.bad.test", "A")
        self.assertEqual([x["status"] for x in lookups], [-2, -2, -4])
        self.assertEqual(lookups[2]["why"], "Host or domain name not found. Name service error "
                         "for name=formerr.bad.test type=A: Non-recoverable error")

    def test_type_lists(self):
        lookups, _ = self.lookups("silent-a.bad.test", "A,AAAA", "silent-a-nx.bad.test", "A,AAAA",
                                  "-l", "2", "numeric-mx.bad.test", "MX,A")
        timeout_then_found, timeout_then_missing, stopped = lookups
        self.assertEqual(timeout_then_found["status"], 0)
        self.assertEqual(timeout_then_found["rrs"],
                         [("silent-a.bad.test", "silent-a.bad.test", "AAAA", 0, "::1")])
        self.assertEqual(timeout_then_missing["status"], -2)
        self.assertEqual(stopped["status"], -5)
        self.assertEqual(self.responder.count("numeric-mx.bad.test", "A"), 0)
        (every,), _ = self.lookups("-l", "0", "numeric-mx.bad.test", "MX,A")
        self.assertEqual((every["status"], [r[4] for r in every["rrs"]]), (0, ["127.0.0.11"]))


if __name__ == "__main__":
    unittest.main()
