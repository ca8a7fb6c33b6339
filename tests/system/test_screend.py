"""The screening server in front of ingressd: screend on a loopback port of
the instance's own network, ingressd as its pass service, listlogd asking
dnsmasq, a dbm cache; clients connect from addresses of 127.0.0.0/8."""

import os
import re
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from dns_peer import DnsPeer  # noqa: E402
from mail_instance import free_port  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from test_ingressd_session import RawClient  # noqa: E402

DICT_DRIVER = os.path.join(os.environ.get("VANTREL_BUILD_DIR", "build"), "tools", "dict_driver")
BANNER = "mx.example.test ESMTP Vantrel"

# The block lists: 127.0.0.3 is listed as .3, 127.0.0.4 as .10, 127.0.0.5
# in both lists; 192.0.2.1 twice, 2001:db8::1 once; a lookup in broken.test
# fails.
RECORDS = [
    "host-record=3.0.0.127.list.example,127.0.0.3",
    "host-record=4.0.0.127.list.example,127.0.0.10",
    "host-record=5.0.0.127.list.example,127.0.0.2",
    "host-record=5.0.0.127.other.example,127.0.0.2",
    "host-record=6.0.0.127.other.example,127.0.0.2",
    "address=/1.2.0.192.list.example/127.0.0.2",
    "address=/1.2.0.192.list.example/127.0.0.4",
    "host-record=1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.list.example,"
    "127.0.0.5",
]
SERVFAIL = ["8.0.0.127.broken.test"]


def attrs(*words):
    return b"".join(w.encode() + b"\0" for w in words) + b"\0"


class Screening(unittest.TestCase):

    def start(self, master_cf_ingressd_limit=False, **settings):
        """With master_cf_ingressd_limit, one ingressd process at most."""
        self.port = free_port()
        cf = {"mynetworks": "127.0.0.1/32", "screend_greet_wait": "1s",
              "screend_cache_map": "dbm:$data_directory/screend_cache",
              "ingressd_banner": BANNER,
              # No anvil here: ingressd counts nothing, screend its own.
              "ingressd_client_connection_count_limit": "0",
              "screend_client_connection_count_limit": "50"}
        cf.update(settings)
        self.inst = MiniInstance(self, main_cf=cf, master_cf=(
            "127.0.0.1:%d inet n - n - 1 screend\n"
            "ingressd pass - - n - %s ingressd\n"
            "listlogd unix - - n - 0 listlogd\n"
            % (self.port, "1" if master_cf_ingressd_limit else "-")))
        self.dns = DnsPeer(self.inst, RECORDS, servfail=SERVFAIL, local=["example", "0.0.127.in-addr.arpa"])
        self.inst.require_log()
        self.inst.start()
        self.dns.start()
        return self.inst

    def expect(self, pattern, **kwargs):
        """The log lines that match the regular expression, once there."""
        return self.inst.wait_for_log(re.compile(pattern), **kwargs)

    def pids_of(self, pattern):
        return {r[1] for r in self.inst.log.records if re.search(pattern, r[2])}

    def connect(self, source, timeout=20):
        c = RawClient(None, sock=self.dns.connect(("127.0.0.1", self.port), source=source,
                                                  timeout=timeout))
        self.addCleanup(c.close)
        return c

    def cached(self, addr):
        """The cache's value for addr, or None."""
        proc = subprocess.run([DICT_DRIVER, "dbm:" + os.path.join(self.inst.data_dir,
                                                                   "screend_cache")],
                              input="get %s\n" % addr, capture_output=True, text=True,
                              timeout=30)
        line = proc.stdout.strip()
        return line.split("=", 1)[1] if "=" in line else None

    def greeted_by_ingressd(self, c, teaser):
        """The whole greeting: screend's teaser line first when expected,
        ingressd's own 220 line last."""
        lines = c.reply()
        if teaser:
            self.assertEqual(lines[0], "220-" + BANNER)
        self.assertEqual(len(lines), 2 if teaser else 1, lines)
        self.assertEqual(lines[-1], "220 " + BANNER)
        # ingressd answers the next command.
        self.assertEqual(c.command("NOOP"), ["250 2.0.0 Ok"])
        c.command("QUIT")

    # ---- Verdicts ----

    def test_whitelisted_new_and_old_clients(self):
        inst = self.start()
        self.greeted_by_ingressd(self.connect("127.0.0.1"), teaser=False)
        self.expect(r"WHITELISTED \[127.0.0.1\]:\d+")
        self.greeted_by_ingressd(self.connect("127.0.0.2"), teaser=True)
        self.expect(r"PASS NEW \[127.0.0.2\]:\d+")
        value = self.cached("127.0.0.2")
        fields = value.split(";")
        self.assertEqual(fields[1:], ["1", "1", "1", "1", "0"], value)
        self.assertGreater(int(fields[0]), 1)
        # A valid entry: handed over at once, without the teaser.
        self.greeted_by_ingressd(self.connect("127.0.0.2"), teaser=False)
        self.expect(r"PASS OLD \[127.0.0.2\]:\d+")
        self.assertIsNone(self.cached("127.0.0.1"))

    def test_too_many_connections_from_one_address(self):
        inst = self.start(screend_greet_wait="30s")
        clients = [self.connect("127.0.0.2") for _ in range(50)]
        for c in clients:
            self.assertEqual(c.line(), "220-" + BANNER)
        late = self.connect("127.0.0.2")
        self.assertEqual(late.reply(), ["421 4.7.0 Error: too many connections"])
        self.assertTrue(late.closed())
        self.expect(r"NOQUEUE: reject: CONNECT from \[127.0.0.2\]:\d+: too many connections")
        # Another address still gets in.
        self.assertEqual(self.connect("127.0.0.3").line(), "220-" + BANNER)

    def test_queue_limits(self):
        # Sessions under test, this one counted, may not reach the limit.
        inst = self.start(screend_greet_wait="30s", screend_pre_queue_limit="10")
        waiting = [self.connect("127.0.0.2") for _ in range(9)]
        for c in waiting:
            self.assertEqual(c.line(), "220-" + BANNER)
        late = self.connect("127.0.0.3")
        self.assertEqual(late.reply(), ["421 4.3.2 All screening ports are busy"])
        self.expect(r"reject: connect from \[127.0.0.3\]:\d+: all screening ports busy")
        self.expect(r"entering STRESS mode with 9 connections")
        inst.stop()
        # Hand-overs that one busy ingressd has not taken fill the post queue.
        inst = self.start(screend_greet_banner="", screend_post_queue_limit="5",
                          master_cf_ingressd_limit=True)
        busy = self.connect("127.0.0.2")
        self.assertEqual(busy.reply(), ["220 " + BANNER])
        queued = [self.connect("127.0.0.2") for _ in range(5)]
        self.expect(r"^CONNECT from \[127.0.0.2\]", count=6)
        late = self.connect("127.0.0.3")
        self.assertEqual(late.reply(), ["421 4.3.2 All server ports are busy"])
        self.expect(r"NOQUEUE: reject: CONNECT from \[127.0.0.3\]:\d+: all server ports busy")
        # Once ingressd is free again the queued clients get their turn.
        busy.command("QUIT")
        self.assertEqual(queued[0].reply(), ["220 " + BANNER])

    def test_whitelist_veto_is_tested_but_never_handed_over_or_cached(self):
        inst = self.start(screend_whitelist_interfaces="127.0.0.9")
        c = self.connect("127.0.0.2")
        self.assertEqual(c.reply(), ["220-" + BANNER, "220 " + BANNER])
        self.expect(r"WHITELIST VETO \[127.0.0.2\]:\d+")
        self.assertEqual(c.command("MAIL FROM:<a@example.test>"), ["250 2.1.0 Ok"])
        self.assertEqual(c.command("RCPT TO:<b@example.test>"),
                         ["450 4.3.2 Service currently unavailable"])
        self.assertEqual(c.command("VRFY b"), ["450 4.3.2 Service currently unavailable"])
        self.assertEqual(c.command("EHLO x")[-1], "250 DSN")
        self.assertEqual(c.command("QUIT"), ["221 2.0.0 Bye"])
        self.assertTrue(c.closed())
        self.expect(r"DISCONNECT \[127.0.0.2\]:\d+")
        self.assertIsNone(self.cached("127.0.0.2"))

    def test_blacklist_actions(self):
        for action, rcpt in [("drop", None),
                             ("enforce", "550 5.3.2 Service currently unavailable")]:
            with self.subTest(action=action):
                inst = self.start(screend_access_list="permit_mynetworks, reject",
                                  screend_blacklist_action=action)
                c = self.connect("127.0.0.2")
                if rcpt is None:
                    self.assertEqual(c.reply(), ["521 5.3.2 Service currently unavailable"])
                    self.assertTrue(c.closed())
                else:
                    self.assertEqual(c.reply(), ["220-" + BANNER, "220 " + BANNER])
                    c.command("MAIL FROM:<a@example.test>")
                    for _ in range(2):
                        self.assertEqual(c.command("RCPT TO:<b@example.test>"), [rcpt])
                    c.command("QUIT")
                self.expect(r"BLACKLISTED \[127.0.0.2\]:\d+")
                self.expect(r"DISCONNECT \[127.0.0.2\]:\d+")
                self.assertIsNone(self.cached("127.0.0.2"))
                inst.stop()

    def test_reload_drains_with_open_sessions_finishing(self):
        inst = self.start(screend_greet_wait="4s")
        early = self.connect("127.0.0.2")
        self.assertEqual(early.line(), "220-" + BANNER)
        self.expect(r"^CONNECT from \[127.0.0.2\]")
        inst.reload()
        # The session under test still ends in its hand-over.
        self.assertEqual(early.reply(), ["220 " + BANNER])
        early.command("QUIT")
        # A new process takes the next client.
        self.greeted_by_ingressd(self.connect("127.0.0.3"), teaser=True)
        self.assertEqual(len(self.pids_of(r"^CONNECT from \[127.0.0.[23]\]")), 2)

    # ---- Before the greeting ----

    def test_pregreet_actions(self):
        cases = [("ignore", "no", None), ("drop", "no", ["521 5.5.1 Protocol error"]),
                 ("enforce", "no", ["550 5.5.1 Protocol error"]),
                 ("enforce", "yes", ["450 4.5.1 Protocol error"])]
        for action, soft, rcpt in cases:
            with self.subTest(action=action, soft_bounce=soft):
                inst = self.start(screend_greet_action=action, soft_bounce=soft)
                c = self.connect("127.0.0.2")
                self.assertEqual(c.line(), "220-" + BANNER)
                c.send("EHLO x\x01\r\n")
                self.expect(r"PREGREET 9 after [0-9.]+ from \[127.0.0.2\]:\d+: "
                                  r"EHLO x\\1\\r\\n")
                if action == "ignore":
                    # Handed over: ingressd reads the early line itself.
                    self.assertEqual(c.reply(), ["220 " + BANNER])
                    self.assertEqual(c.reply()[0][:4], "250-")
                elif action == "drop":
                    # The unread early line may turn the close into a reset
                    # that overtakes the reply.
                    try:
                        self.assertEqual(c.reply(), rcpt)
                    except ConnectionResetError:
                        pass
                else:
                    # No greeting: the early line is the first command.
                    self.assertEqual(c.reply()[-1], "250 DSN")
                    c.command("MAIL FROM:<a@example.test>")
                    self.assertEqual(c.command("RCPT TO:<b@example.test>"), rcpt)
                    c.command("QUIT")
                    self.expect(r"NOQUEUE: reject: RCPT from \[127.0.0.2\]:\d+: %s; "
                                r"from=<a@example.test>, to=<b@example.test>, proto=ESMTP, "
                                r"helo=<x.+>" % rcpt[0])
                c.close()
                self.expect(r"DISCONNECT \[127.0.0.2\]|disconnect from \S*\[127.0.0.2\]")
                # A failed or forgiven pregreet test stores nothing.
                self.assertIsNone(self.cached("127.0.0.2"))
                inst.stop()

    def test_hand_over_failures(self):
        # ingressd's endpoint is missing: after the teaser the greeting is
        # completed and the next command answered; without one, at once.
        inst = self.start(ingressd_service_name="gone")
        c = self.connect("127.0.0.2")
        self.assertEqual(c.reply(), ["220-" + BANNER, "220 " + BANNER])
        self.assertEqual(c.command("EHLO x"), ["421 4.3.2 No system resources"])
        self.assertTrue(c.closed())
        self.expect(r"warning: cannot connect to service private/gone")
        inst.stop()
        inst = self.start(ingressd_service_name="gone", screend_greet_banner="")
        c = self.connect("127.0.0.2")
        self.assertEqual(c.reply(), ["421 4.3.2 All server ports are busy"])
        self.assertTrue(c.closed())

    def test_failed_passing_ends_only_its_own_session(self):
        self.start(screend_greet_banner="", import_environment=(
            "MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ LANG=C SCREEND_FAIL_PASS_ONCE=yes"))
        c = self.connect("127.0.0.2")
        self.assertEqual(c.reply(), ["421 4.3.2 All server ports are busy"])
        self.expect(r"warning: send file descriptor")
        self.greeted_by_ingressd(self.connect("127.0.0.3"), teaser=False)
        # One screend served both.
        self.assertEqual(len(self.pids_of(r"^CONNECT from \[127.0.0.[23]\]")), 1)

    # ---- Block lists ----

    def test_scores_against_the_threshold(self):
        sites = "list.example=127.0.0.[2..4]*3, list.example other.example*-2"
        inst = self.start(screend_dnsbl_sites=sites, screend_dnsbl_action="drop",
                          screend_greet_banner="")
        # 3 + 1 for .3; 1 for .10; 3 + 1 - 2 in both lists; -2 in the
        # negative list alone; unlisted.
        cases = [("127.0.0.3", 4), ("127.0.0.4", 1), ("127.0.0.5", 2), ("127.0.0.6", None),
                 ("127.0.0.7", None)]
        for addr, rank in cases:
            with self.subTest(client=addr):
                c = self.connect(addr)
                if rank is None:
                    self.greeted_by_ingressd(c, teaser=False)
                else:
                    # The reply names the first list that answered with a
                    # listing: for 127.0.0.5 either of the two.
                    self.assertRegex(c.reply()[0], r"^521 5.7.1 Service unavailable; client "
                                     r"\[%s\] blocked using (list|other)\.example$" % addr)
                    self.expect(r"DNSBL rank %d for \[%s\]:\d+" % (rank, addr))
        # A listing of -2 passes; so does an unlisted client at threshold 1.
        self.assertIsNotNone(self.cached("127.0.0.6"))
        self.assertIsNone(self.cached("127.0.0.3"))
        # The domain named twice was asked once.
        self.assertEqual(len([t for t in inst.log_texts()
                              if t.startswith("addr 127.0.0.3 listed by domain list.example")]), 1)

    def test_concurrent_clients_share_one_score(self):
        inst = self.start(screend_dnsbl_sites="list.example", listlogd_reply_delay="1s",
                          screend_greet_wait="3s")
        first, second = self.connect("127.0.0.3"), self.connect("127.0.0.3")
        for c in (first, second):
            self.assertEqual(c.reply(), ["220-" + BANNER, "220 " + BANNER])
        self.expect(r"DNSBL rank 1 for \[127.0.0.3\]:\d+", count=2)
        self.assertEqual(len([t for t in inst.log_texts()
                              if t.startswith("addr 127.0.0.3 listed")]), 1)

    def test_threshold_zero_and_the_reply_map(self):
        inst = self.start(screend_dnsbl_sites="list.example other.example*-2",
                          screend_dnsbl_threshold="0", screend_dnsbl_action="enforce",
                          screend_greet_banner="")
        c = self.connect("127.0.0.7")
        self.assertEqual(c.reply(), ["220 " + BANNER])
        c.command("MAIL FROM:<a@example.test>")
        self.assertEqual(c.command("RCPT TO:<b@example.test>"), [
            "550 5.7.1 Service unavailable; client [127.0.0.7] blocked using local policy"])
        c.command("QUIT")
        # Listed by the negative list only: -2 passes.
        self.greeted_by_ingressd(self.connect("127.0.0.6"), teaser=False)
        self.expect(r"DNSBL rank 0 for \[127.0.0.7\]:\d+")

    def test_dnsbl_only_ends_on_the_answers(self):
        # The greeting wait is longer than the client waits.
        inst = self.start(screend_dnsbl_sites="list.example", screend_greet_banner="",
                          screend_greet_wait="120s")
        self.greeted_by_ingressd(self.connect("127.0.0.2", timeout=30), teaser=False)
        self.expect(r"PASS NEW \[127.0.0.2\]:\d+")

    def test_weight_that_is_not_a_number_is_fatal(self):
        inst = self.start(screend_dnsbl_sites="list.example*2x")
        self.connect("127.0.0.2", timeout=2)
        self.expect(r'fatal: bad DNSBL weight factor "2x" in "list.example\*2x"')

    def test_hangup_while_listlogd_is_slow(self):
        inst = self.start(screend_dnsbl_sites="list.example", listlogd_reply_delay="3s",
                          screend_greet_wait="10s")
        c = self.connect("127.0.0.3")
        self.assertEqual(c.line(), "220-" + BANNER)
        c.close()
        self.expect(r"HANGUP after [0-9.]+ from \[127.0.0.3\]:\d+ in tests before SMTP "
                          r"handshake")
        # The late reply finds no score; the next client of that address
        # gets a fresh one and its own answer.
        self.expect(r"addr 127.0.0.3 listed", timeout=15)
        c = self.connect("127.0.0.3", timeout=30)
        self.assertEqual(c.line(), "220-" + BANNER)
        self.assertEqual(c.reply(), [
            "220 " + BANNER])  # ignore action: handed over after the wait
        c.command("QUIT")
        self.expect(r"DNSBL rank 1 for \[127.0.0.3\]:\d+", count=1)

    # ---- listlogd on its own ----

    def ask_listlogd(self, request):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(20)
            s.connect(self.inst.path("private", "listlogd"))
            s.sendall(request)
            s.shutdown(socket.SHUT_WR)
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    return data
                data += chunk

    def test_listlogd_requests(self):
        self.start()
        for domain, addr, found in [("list.example", "192.0.2.1", "127.0.0.2 127.0.0.4"),
                                    ("list.example", "2001:db8::1", "127.0.0.5"),
                                    ("broken.test", "127.0.0.8", ""),
                                    ("list.example", "127.0.0.9", "")]:
            with self.subTest(client=addr):
                reply = self.ask_listlogd(attrs("rbl_domain", domain, "client_address",
                                                addr, "label", "42"))
                words = reply.split(b"\0")
                self.assertEqual(words[:6], [b"rbl_domain", domain.encode(), b"client_address",
                                             addr.encode(), b"label", b"42"])
                self.assertEqual(words[6], b"rbl_addr")
                # Joined by single spaces, in the resolver's order.
                self.assertEqual(sorted(words[7].decode().split(" ")), sorted(found.split(" ")))
        self.expect(r"listlogd_query: lookup error for DNS query "
                               r"8.0.0.127.broken.test: ")
        self.assertEqual(self.ask_listlogd(attrs("rbl_domain", "list.example", "label", "x")),
                         b"")


if __name__ == "__main__":
    unittest.main()
