"""The screening server's own SMTP dialogue and its three tests
(pipelining, non-SMTP commands, bare newlines), and STARTTLS through the
TLS proxy service: screend on a loopback port of the instance's network,
ingressd as its pass service, a dbm cache; no pregreet or block-list
test, so that every new client meets the dialogue first."""

import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from attr_peer import AttrReader, listen_unix  # noqa: E402
from mail_instance import free_port  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from smtp_client import RawClient  # noqa: E402

DICT_DRIVER = os.path.join(os.environ.get("VANTREL_BUILD_DIR", "build"), "tools", "dict_driver")
HOST = "mx.example.test"
BANNER = HOST + " ESMTP Vantrel"
EHLO = ["250-" + HOST, "250-SIZE 10240000", "250-VRFY", "250-ETRN", "250-ENHANCEDSTATUSCODES",
        "250-8BITMIME", "250 DSN"]
DEFERRED = "450 4.3.2 Service currently unavailable"
ENFORCED = "550 5.5.1 Protocol error"
TLS_UNAVAILABLE = "454 4.7.0 TLS not available due to local problem"
THIRTY_DAYS = 30 * 86400
ONE_HOUR = 3600


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class Dialogue(unittest.TestCase):

    def start(self, extra_master_cf="", tables=None, **settings):
        self.port = free_port()
        cf = {"myhostname": HOST, "mynetworks": "127.0.0.1/32", "ingressd_banner": BANNER,
              "screend_greet_banner": "", "message_size_limit": "10240000",
              "screend_cache_map": "dbm:$data_directory/screend_cache",
              "screend_pipelining_enable": "yes", "screend_non_smtp_command_enable": "yes",
              "screend_bare_newline_enable": "yes", "screend_access_list": "",
              "ingressd_client_connection_count_limit": "0",
              "screend_client_connection_count_limit": "50"}
        cf.update(settings)
        self.inst = MiniInstance(self, main_cf=cf, master_cf=(
            "127.0.0.1:%d inet n - n - 1 screend\n"
            "ingressd pass - - n - - ingressd\n" % self.port) + extra_master_cf)
        for name, text in (tables or {}).items():
            self.inst._write_config(name, text)
        self.inst.require_log()
        self.inst.start()
        return self.inst

    def table(self, name):
        return os.path.join(self.inst.config_dir, name)

    def connect(self, greeting=True):
        c = RawClient(self.port)
        self.addCleanup(c.close)
        if greeting:
            self.assertEqual(c.reply(), ["220 " + BANNER])
        return c

    def expect(self, pattern, **kwargs):
        return self.inst.wait_for_log(re.compile(pattern), **kwargs)

    def cached(self, addr="127.0.0.1"):
        """The cache's stamps for addr as a list of numbers, or None."""
        proc = subprocess.run([DICT_DRIVER, "dbm:" + os.path.join(self.inst.data_dir,
                                                                   "screend_cache")],
                              input="get %s\n" % addr, capture_output=True, text=True,
                              timeout=30)
        line = proc.stdout.strip()
        return [int(v) for v in line.split("=", 1)[1].split(";")] if "=" in line else None

    def disconnected(self, count=1):
        return self.expect(r"DISCONNECT \[127.0.0.1\]", count=count)

    def screend_rss_kb(self):
        # screend leads a session of its own: its pid is the one that logs.
        self.expect(r"CONNECT from")
        pid = int([r[1] for r in self.inst.log.records if "CONNECT from" in r[2]][0])
        with open("/proc/%d/status" % pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class Tests(Dialogue):

    def test_pipelining_is_enforced_at_rcpt(self):
        self.start()
        c = self.connect()
        c.send("EHLO c.example\r\nMAIL FROM:<a@example.test>\r\n")
        self.assertEqual(c.reply(), EHLO)
        self.assertEqual(c.reply(), ["250 2.1.0 Ok"])
        self.expect(r"COMMAND PIPELINING from \[127.0.0.1\]:\d+ after EHLO: "
                    r"MAIL FROM:<a@example.test>\\r\\n")
        self.assertEqual(c.command("RCPT TO:<b@example.test>"), [ENFORCED])
        c.command("QUIT")
        self.disconnected()
        # A failure stores nothing that would let the client pass.
        self.assertIsNone(self.cached())

    def test_non_smtp_commands_are_dropped(self):
        self.start()
        for line in ("GET / HTTP/1.0", "Subject: x"):
            with self.subTest(line=line):
                c = self.connect()
                self.assertEqual(c.command(line),
                                 ["521 5.7.0 Error: I can break rules, too. Goodbye."])
                self.assertTrue(c.closed())
        self.expect(r"NON-SMTP COMMAND from \[127.0.0.1\]:\d+ GET / HTTP/1.0")
        self.expect(r"NON-SMTP COMMAND from \[127.0.0.1\]:\d+ Subject: x")

    def test_bare_newlines_are_forgiven_once_per_session(self):
        self.start()
        c = self.connect()
        c.send("EHLO c.example\n")
        self.assertEqual(c.reply()[-1], "250 DSN")
        c.send("MAIL FROM:<a@example.test>\n")
        self.assertEqual(c.reply(), ["250 2.1.0 Ok"])
        began = int(time.time())
        self.assertEqual(c.command("RCPT TO:<b@example.test>"), [DEFERRED])
        c.command("QUIT")
        self.disconnected()
        self.assertEqual(len(self.expect(r"BARE NEWLINE from \[127.0.0.1\]")), 1)
        stamps = self.cached()
        # Forgiven until the shortest time to live (the block-list test's
        # hour), the two other tests passed for their own 30 days.
        self.assertLessEqual(abs(stamps[4] - (began + ONE_HOUR)), 5, stamps)
        self.assertLessEqual(abs(stamps[2] - (began + THIRTY_DAYS)), 5, stamps)
        self.assertLessEqual(abs(stamps[3] - (began + THIRTY_DAYS)), 5, stamps)

    def test_a_clean_client_passes_and_is_handed_over_next_time(self):
        self.start()
        c = self.connect()
        self.assertEqual(c.command("EHLO c.example"), EHLO)
        self.assertEqual(c.command("MAIL FROM:<a@example.test>"), ["250 2.1.0 Ok"])
        began = int(time.time())
        self.assertEqual(c.command("RCPT TO:<b@example.test>"), [DEFERRED])
        self.assertEqual(c.command("QUIT"), ["221 2.0.0 Bye"])
        self.expect(r"PASS NEW \[127.0.0.1\]")
        self.disconnected()
        stamps = self.cached()
        for field in (2, 3, 4):
            self.assertLessEqual(abs(stamps[field] - (began + THIRTY_DAYS)), 5, stamps)
        # The next connection goes straight to ingressd.
        c = self.connect()
        self.expect(r"PASS OLD \[127.0.0.1\]")
        self.assertEqual(c.command("NOOP"), ["250 2.0.0 Ok"])


class Limits(Dialogue):

    def test_command_count_and_time_limits(self):
        self.start(screend_command_time_limit="2s")
        c = self.connect()
        for _ in range(20):
            self.assertEqual(c.command("NOOP"), ["250 2.0.0 Ok"])
        self.assertEqual(c.command("NOOP"),
                         ["421 %s Service unavailable - try again later" % HOST])
        self.expect(r"COMMAND COUNT LIMIT from \[127.0.0.1\]")
        c = self.connect()
        self.assertEqual(c.reply(), ["421 4.4.2 %s Error: timeout exceeded" % HOST])
        self.expect(r"COMMAND TIME LIMIT from \[127.0.0.1\]")

    def test_a_carriage_return_flood_is_cut_at_the_line_limit(self):
        self.start(line_length_limit="2048")
        bystander = self.connect()
        rss = self.screend_rss_kb()
        c = self.connect()
        try:
            for _ in range(256):
                c.send(b"\r" * 4096)
        except OSError:
            pass  # closed after the limit
        self.assertEqual(c.reply(), ["421 %s Service unavailable - try again later" % HOST])
        self.expect(r"COMMAND LENGTH LIMIT from \[127.0.0.1\]")
        self.assertLess(self.screend_rss_kb() - rss, 512)
        # A line just under the limit is still a command.
        self.assertEqual(bystander.command("NOOP " + "x" * 2040), ["250 2.0.0 Ok"])


class Handlers(Dialogue):

    def test_replies(self):
        self.start(message_size_limit="0", screend_helo_required="yes", screend_cache_map="",
                   screend_command_filter="texthash:" + "$config_directory/filter",
                   tables={"filter": "FROBNICATE NOOP\n"})
        c = self.connect()
        for command, reply in [
                ("MAIL FROM:<a@example.test>", "503 5.5.1 Error: send HELO/EHLO first"),
                ("ETRN example.test", "503 5.5.1 Error: send HELO/EHLO first"),
                ("HELO", "501 Syntax: HELO hostname"),
                ("HELO c.example", "250 " + HOST),
                ("EHLO", "501 Syntax: EHLO hostname"),
                ("RCPT TO:<b@example.test>", "503 5.5.1 Error: need MAIL command"),
                ("DATA", "503 5.5.1 Error: need RCPT command"),
                ("MAIL FROM", "501 5.5.4 Syntax: MAIL FROM:<address>"),
                ("mail from:<a b@example.test>", "250 2.1.0 Ok"),
                ("MAIL FROM:<c@example.test>", "503 5.5.1 Error: nested MAIL command"),
                ("RCPT TO", "501 5.5.4 Syntax: RCPT TO:<address>"),
                ("RCPT TO:<@relay.example:b@example.test>", DEFERRED),
                ("DATA x", "501 5.5.4 Syntax: DATA"),
                ("DATA", "554 5.5.1 Error: no valid recipients"),
                ("VRFY", "501 5.5.4 Syntax: VRFY address"),
                ("VRFY b", DEFERRED),
                ("ETRN", "500 Syntax: ETRN domain"),
                ("ETRN example.test", "458 Unable to queue messages"),
                ("RSET", "250 2.0.0 Ok"),
                (None, None),  # a new session: 20 commands each at most
                ("HELO c.example", "250 " + HOST),
                ("XCLIENT ADDR=1.2.3.4", "502 5.5.2 Error: command not recognized"),
                ("FROBNICATE", "250 2.0.0 Ok"),
                ("STARTTLS", "502 5.5.1 Error: command not implemented")]:
            if command is None:
                c.command("QUIT")
                c = self.connect()
                continue
            with self.subTest(command=command):
                self.assertEqual(c.command(command), [reply])
        self.assertEqual(c.command("EHLO c.example"),
                         ["250-" + HOST, "250-SIZE"] + EHLO[2:])
        self.expect(r"NOQUEUE: reject: RCPT from \[127.0.0.1\]:\d+: %s; "
                    r"from=<a b@example.test>, to=<b@example.test>, proto=SMTP, "
                    r"helo=<c.example>" % DEFERRED)
        self.expect(r'replacing command "FROBNICATE" with "NOOP"')

    def test_soft_bounce_softens_the_log_and_the_reply(self):
        self.start(soft_bounce="yes")
        c = self.connect()
        c.command("EHLO c.example")
        c.send("MAIL FROM:<a@example.test>\r\nRCPT TO:<b@example.test>\r\n")
        c.reply()
        self.assertEqual(c.reply(), ["450 4.5.1 Protocol error"])
        self.expect(r"NOQUEUE: reject: RCPT from \[127.0.0.1\]:\d+: 450 4.5.1 Protocol error; ")

    def test_the_reject_footer_follows_the_smtp_servers(self):
        self.start(ingressd_reject_footer="Ask $server_name about [$client_address]\\nBye")
        c = self.connect()
        self.assertEqual(c.command("EHLO c.example"), EHLO)
        c.send("MAIL FROM:<a@example.test>\r\nRCPT TO:<b@example.test>\r\n")
        self.assertEqual(c.reply(), ["250 2.1.0 Ok"])
        self.assertEqual(c.reply(), ["550-5.5.1 Protocol error",
                                     "550-5.5.1 Ask %s about [127.0.0.1]" % HOST,
                                     "550 5.5.1 Bye"])

    def test_ehlo_keywords_discarded_per_client(self):
        for words, logged in [("silent-discard, dsn, etrn", False), ("dsn etrn", True)]:
            with self.subTest(words=words):
                inst = self.start(screend_discard_ehlo_keyword_address_maps="texthash:" +
                                  "$config_directory/discard",
                                  tables={"discard": "127.0.0.1 %s\n" % words})
                c = self.connect()
                self.assertEqual(c.command("EHLO c.example"),
                                 EHLO[:3] + ["250-ENHANCEDSTATUSCODES", "250 8BITMIME"])
                c.command("QUIT")
                self.disconnected()
                found = [t for t in inst.log_texts() if "discarding EHLO keywords" in t]
                self.assertEqual(bool(found), logged, found)
                if logged:
                    self.assertRegex(found[0], r"\[127.0.0.1\]\d+: discarding EHLO keywords: "
                                               r"ETRN DSN")
                inst.stop()


class ScriptedProxy:
    """The TLS proxy's side of the hand-off, without TLS: answers status
    1 (or nothing, when silent), takes the client descriptor and relays
    between it and screend's connection in the clear."""

    def __init__(self, inst, silent=False):
        self.silent = silent
        self.requests = []
        self.sock = listen_unix(inst.path("private", "cryptrelay"), 8, lambda conn: threading.Thread(
            target=self.serve, args=(conn,), daemon=True).start())

    def serve(self, conn):
        with conn:
            self.requests.append(AttrReader(conn).read())
            if self.silent:
                conn.recv(1)
                return
            conn.sendall(b"status\x001\x00\x00")
            _, fds, _, _ = socket.recv_fds(conn, 1, 1)
            if not fds:
                return  # the passing failed
            client = socket.socket(fileno=fds[0])
            client.setblocking(True)  # screend's side was non-blocking
            threading.Thread(target=self.pump, args=(client, conn), daemon=True).start()
            self.pump(conn, client)

    @staticmethod
    def pump(source, sink):
        try:
            while True:
                data = source.recv(4096)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.sock.close()


class StartTls(Dialogue):

    def test_the_real_proxy_has_no_tls(self):
        self.start("cryptrelay unix - - n - 1 cryptrelay\n", screend_use_tls="yes")
        c = self.connect()
        self.assertIn("250-STARTTLS", c.command("EHLO c.example"))
        self.assertEqual(c.command("STARTTLS"), [TLS_UNAVAILABLE])
        self.assertEqual(c.command("EHLO c.example")[-1], "250 DSN")
        self.expect("TLS support is not compiled in")

    def test_a_silent_proxy_times_out(self):
        self.start(screend_use_tls="yes")
        proxy = ScriptedProxy(self.inst, silent=True)
        self.addCleanup(proxy.close)
        c = self.connect()
        began = time.monotonic()
        self.assertEqual(c.command("STARTTLS"), [TLS_UNAVAILABLE])
        self.assertGreaterEqual(time.monotonic() - began, 9)
        self.assertEqual(c.command("NOOP"), ["250 2.0.0 Ok"])

    def test_the_hand_off_to_a_proxy(self):
        self.start(screend_tls_security_level="encrypt")
        proxy = ScriptedProxy(self.inst)
        self.addCleanup(proxy.close)
        c = self.connect()
        self.assertEqual(c.command("MAIL FROM:<a@example.test>"),
                         ["530 5.7.0 Must issue a STARTTLS command first"])
        self.assertEqual(c.command("STARTTLS x"), ["501 5.5.4 Syntax: STARTTLS"])
        c.send("STARTTLS\r\nNOOP\r\n")
        self.assertEqual(c.reply(), ["220 2.0.0 Ready to start TLS"])
        # The NOOP sent behind STARTTLS was dropped: the next reply is the
        # EHLO's.
        self.assertEqual(c.command("EHLO c.example"), EHLO)
        self.assertEqual(c.command("STARTTLS"), ["554 5.5.1 Error: TLS already active"])
        self.assertEqual(c.command("MAIL FROM:<a@example.test>"), ["250 2.1.0 Ok"])
        request = proxy.requests[0]
        self.assertRegex(request.pop("remote_endpoint"), r"^\[127.0.0.1\]:\d+$")
        self.assertEqual(request, {"flags": "1", "timeout": "300", "server_id": "ingressd"})

    def test_a_failed_passing_gives_the_454(self):
        self.start(screend_use_tls="yes", import_environment=(
            "MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ LANG=C SCREEND_FAIL_PASS_ONCE=yes"))
        proxy = ScriptedProxy(self.inst)
        self.addCleanup(proxy.close)
        c = self.connect()
        self.assertEqual(c.command("STARTTLS"), [TLS_UNAVAILABLE])
        self.assertEqual(c.command("NOOP"), ["250 2.0.0 Ok"])

    def test_tls_levels(self):
        for level, offered, warned in [("may", True, False), ("encrypt", True, False),
                                       ("verify", True, True), ("none", False, False)]:
            with self.subTest(level=level):
                inst = self.start(screend_tls_security_level=level)
                c = self.connect()
                self.assertEqual("250-STARTTLS" in c.command("EHLO c.example"), offered)
                c.command("QUIT")
                self.assertEqual(any('unsupported TLS level "verify"' in t
                                     for t in inst.log_texts()), warned)
                inst.stop()
        inst = self.start(screend_tls_security_level="bogus")
        try:
            RawClient(self.port).close()  # the service starts at its first client
        except OSError:
            pass
        self.expect(r'fatal: Invalid TLS level "bogus"')


if __name__ == "__main__":
    unittest.main()
