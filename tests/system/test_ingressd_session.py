"""The SMTP server under the harness's master on 127.0.0.1: greeting, EHLO
lines, HELO, the simple commands, non-SMTP input, error and junk limits,
time-outs, soft bounce with a reply footer, and the client's identity."""

import os
import re
import select
import subprocess
import smtplib
import socket
import threading
import time
import unittest

from mini_instance import MiniInstance
from mail_instance import (MailInstance, TOOLS_DIR, children_of, clean_environment, free_port,
                           wait_until)
from smtp_client import RawClient
from unix_peer import UnixPeer

HOST = "mx.example.test"


class ScriptedCleanup(UnixPeer):
    """The cleanup service's submission side: announces a queue id, takes
    the flags and the records of one message, answers success."""

    def __init__(self, path):
        self.messages = []
        super().__init__(path)

    def serve(self, f):
        f.write(b"queue_id\0ABC123\0\0")
        f.flush()
        attrs = b""
        while not attrs.endswith(b"\0\0"):
            attrs += f.read(1)
        records = []
        while True:
            kind = f.read(1)
            if not kind:
                break
            length, shift = 0, 0
            while True:
                byte = f.read(1)[0]
                length |= (byte & 0x7f) << shift
                shift += 7
                if not byte & 0x80:
                    break
            records.append((kind.decode(), f.read(length).decode()))
            if kind == b"E":
                break
        f.write(b"status\0" b"0\0" b"reason\0" b"\0" b"\0")
        f.flush()
        self.messages.append(records)

    def text(self, n=0):
        return [data for kind, data in self.messages[n] if kind == "N"]


class IngressdCase(unittest.TestCase):
    main_cf = {}

    master_cf = ""

    def start(self, hosts=None, maxproc="-", **settings):
        self.port = free_port()
        cf = {"myhostname": HOST, "ingressd_peername_lookup": "no"}
        cf.update(self.main_cf)
        cf.update(settings)
        # rewrited resolves the addresses that the restrictions look at.
        self.inst = MiniInstance(self, services=("rewrited",), main_cf=cf, master_cf=(
            "127.0.0.1:%d inet n - n - %s ingressd\n" % (self.port, maxproc)) + self.master_cf,
            hosts=hosts)
        self.inst.start()
        return self.inst

    def client(self):
        c = RawClient(self.port)
        self.addCleanup(c.close)
        greeting = c.reply()
        self.assertEqual(len(greeting), 1)
        self.assertTrue(greeting[0].startswith("220 %s ESMTP" % HOST), greeting)
        return c


class EhloAndSimpleCommands(IngressdCase):

    def test_ehlo_lines_in_order(self):
        self.start(message_size_limit="10240000")
        with smtplib.SMTP("127.0.0.1", self.port, timeout=20) as s:
            code, text = s.ehlo("client.example")
            self.assertEqual(code, 250)
            self.assertEqual(text.decode().split("\n"), [
                HOST, "PIPELINING", "SIZE 10240000", "VRFY", "ETRN",
                "ENHANCEDSTATUSCODES", "8BITMIME", "DSN"])
            self.assertEqual(s.noop(), (250, b"2.0.0 Ok"))
            self.assertEqual(s.rset(), (250, b"2.0.0 Ok"))
            self.assertEqual(s.docmd("RSET", "x"), (501, b"5.5.4 Syntax: RSET"))
            self.assertEqual(s.verify("user@example.com"), (252, b"2.0.0 user@example.com"))
            self.assertEqual(s.docmd("VRFY"), (501, b"5.5.4 Syntax: VRFY address"))
            self.assertEqual(s.docmd("VRFY", "<>"), (501, b"5.1.3 Bad recipient address syntax"))
            self.assertEqual(s.docmd("STARTTLS"),
                             (502, b"5.5.2 Error: command not recognized"))
            self.assertEqual(s.docmd("AUTH", "PLAIN AGFiYwBkZWY="),
                             (503, b"5.5.1 Error: authentication not enabled"))
            self.assertEqual(s.docmd("XCLIENT", "NAME=x")[0], 550)
            self.assertEqual(s.quit(), (221, b"2.0.0 Bye"))

    def test_size_without_limit_and_discarded_keywords(self):
        inst = self.start(message_size_limit="0",
                          ingressd_discard_ehlo_keywords="silent-discard, pipelining, dsn")
        c = self.client()
        lines = c.command("EHLO client.example")
        self.assertEqual([l[4:] for l in lines], [
            HOST, "SIZE", "VRFY", "ETRN", "ENHANCEDSTATUSCODES", "8BITMIME"])
        self.assertEqual(lines[-1][:4], "250 ")
        self.assertTrue(all(l[:4] == "250-" for l in lines[:-1]))
        c.command("QUIT")
        inst.require_log()
        inst.wait_for_log("disconnect from unknown[127.0.0.1]")
        self.assertFalse([t for t in inst.log_texts() if "discarding EHLO keywords" in t])

    def test_discard_table_entry_for_the_client(self):
        port = free_port()
        inst = MailInstance(self, main_cf={
            "myhostname": HOST, "ingressd_peername_lookup": "no",
            "ingressd_discard_ehlo_keywords": "dsn"}, master_cf=(
            "127.0.0.1:%d inet n - n - - ingressd\n" % port))
        table = os.path.join(inst.config_dir, "ehlo.cidr")
        with open(table, "w") as f:
            f.write("127.0.0.1/32 silent-discard pipelining\n")
        inst.write_main_cf(ingressd_discard_ehlo_keyword_address_maps="cidr:" + table)
        inst.start()
        self.port = port
        c = self.client()
        lines = c.command("EHLO client.example")
        self.assertNotIn("250-PIPELINING", lines)
        self.assertIn("250 DSN", lines)
        c.command("QUIT")
        inst.require_log()
        inst.wait_for_log("disconnect from")
        self.assertFalse([t for t in inst.log_texts() if "discarding EHLO keywords" in t])

    def test_changed_table_restarts_the_process(self):
        port = free_port()
        inst = MailInstance(self, main_cf={
            "myhostname": HOST, "ingressd_peername_lookup": "no"}, master_cf=(
            "127.0.0.1:%d inet n - n - 1 ingressd\n" % port))
        table = "dbm:" + os.path.join(inst.config_dir, "ehlo")

        def put(words):
            r = subprocess.run([os.path.join(TOOLS_DIR, "dict_driver"), "-w", "-f", "replace",
                                table], input="put 127.0.0.1 %s\n" % words, capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(r.stdout, "127.0.0.1: success\n", r.stderr)

        put("dsn")
        # Dated back, so that the next write changes the time stamp.
        for name in os.listdir(inst.config_dir):
            if name.startswith("ehlo"):
                os.utime(os.path.join(inst.config_dir, name), (time.time() - 10,) * 2)
        inst.write_main_cf(ingressd_discard_ehlo_keyword_address_maps=table)
        inst.start()
        self.port = port
        c = self.client()
        self.assertEqual(c.command("EHLO client.example")[-1], "250 8BITMIME")
        c.command("QUIT")
        put("pipelining")
        # The process that served the first client exits before it takes
        # the next one; a fresh process reads the new table.
        c = self.client()
        lines = c.command("EHLO client.example")
        self.assertEqual(lines[-1], "250 DSN")
        self.assertNotIn("250-PIPELINING", lines)
        inst.require_log()
        inst.wait_for_log(re.compile(r"^table %s\(.*\) has changed -- restarting$" %
                                     re.escape(table)))

    def test_discarded_keywords_are_logged(self):
        inst = self.start(ingressd_discard_ehlo_keywords="pipelining")
        c = self.client()
        self.assertNotIn("250-PIPELINING", c.command("EHLO client.example"))
        inst.require_log()
        inst.wait_for_log("discarding EHLO keywords: PIPELINING")

    def test_helo_forms(self):
        self.start()
        c = self.client()
        self.assertEqual(c.command("HELO"), ["501 Syntax: HELO hostname"])
        self.assertEqual(c.command("EHLO"), ["501 Syntax: EHLO hostname"])
        self.assertEqual(c.command("HELO two words"), ["250 %s" % HOST])
        self.assertEqual(c.command("ETRN"), ["500 Syntax: ETRN domain"])
        self.assertEqual(c.command("ETRN -bad-"), ["501 Error: invalid parameter syntax"])
        self.assertEqual(c.command("bogus"), ["502 5.5.2 Error: command not recognized"])
        self.assertEqual(c.command(""), ["500 5.5.2 Error: bad syntax"])
        self.assertEqual(c.command("quit"), ["221 2.0.0 Bye"])
        self.assertTrue(c.closed())

    def test_etrn_with_the_flush_service(self):
        self.master_cf = "flush unix n - n - 0 flush\n"
        inst = self.start(fast_flush_domains="example.com", hash_queue_names="deferred")
        owner = (inst.owner.pw_uid, inst.owner.pw_gid)
        os.makedirs(inst.path("deferred", "A"))
        os.chown(inst.path("deferred", "A"), *owner)
        for path, text in ((inst.path("deferred", "A", "A1234"), "x"),
                           (inst.path("flush", "example_com"), "A1234\n")):
            with open(path, "w") as f:
                f.write(text)
            os.chown(path, *owner)
            os.chmod(path, 0o700 if "deferred" in path else 0o600)
        c = self.client()
        self.assertEqual(c.command("ETRN @example.com"), ["250 Queuing started"])
        self.assertEqual(inst.fifo.wait_for(2), b"FI")
        self.assertTrue(os.path.exists(inst.path("incoming", "A1234")))
        self.assertEqual(c.command("ETRN other.example"),
                         ["459 <other.example>: service unavailable"])
        self.assertEqual(c.command("MAIL FROM:<>"), ["250 2.1.0 Ok"])
        self.assertEqual(c.command("ETRN example.com"),
                         ["503 Error: MAIL transaction in progress"])
        inst.require_log()
        inst.wait_for_log("warning: reject: ETRN other.example... from unknown[127.0.0.1]")

    def test_etrn_without_a_flush_service(self):
        inst = self.start(fast_flush_domains="example.com")
        c = self.client()
        self.assertEqual(c.command("ETRN example.com"), ["458 Unable to queue messages"])
        inst.wait_for_log("warning: unable to talk to fast flush service")

    def test_disabled_vrfy_and_required_helo(self):
        self.start(disable_vrfy_command="yes", ingressd_helo_required="yes")
        c = self.client()
        self.assertEqual(c.command("ETRN example.com"), ["503 Error: send HELO/EHLO first"])
        self.assertEqual(c.command("VRFY user@example.com"),
                         ["502 5.5.1 VRFY command is disabled"])
        self.assertNotIn("250-VRFY", c.command("EHLO client.example"))

    def test_etrn_for_a_site_not_eligible(self):
        inst = self.start()
        c = self.client()
        self.assertEqual(c.command("ETRN @example.com"),
                         ["459 <@example.com>: service unavailable"])


class NonSmtpInput(IngressdCase):

    def test_http_and_header_lines_end_the_session(self):
        inst = self.start()
        for line in ("GET / HTTP/1.0", "Subject: x", "CONNECT 192.0.2.1:25 HTTP/1.0"):
            c = self.client()
            self.assertEqual(c.command(line),
                             ["221 2.7.0 Error: I can break rules, too. Goodbye."])
            self.assertTrue(c.closed())
        inst.require_log()
        inst.wait_for_log("warning: non-SMTP command from unknown[127.0.0.1]: GET / HTTP/1.0")
        inst.wait_for_log("warning: non-SMTP command from unknown[127.0.0.1]: Subject: x")

    def test_forbidden_and_noop_command_lists(self):
        self.start(ingressd_forbidden_commands="XYZZY", ingressd_noop_commands="STAT, LIST",
                   ingressd_junk_command_limit="1", ingressd_hard_error_limit="2")
        c = self.client()
        # GET is no longer forbidden; the listed words answer as NOOP does
        # and count toward the junk limit.
        self.assertEqual(c.command("GET /"), ["502 5.5.2 Error: command not recognized"])
        for _ in range(3):
            self.assertEqual(c.command("stat"), ["250 2.0.0 Ok"])
        self.assertEqual(c.reply(), ["421 4.7.0 %s Error: too many errors" % HOST])
        c = self.client()
        self.assertEqual(c.command("xyzzy"),
                         ["221 2.7.0 Error: I can break rules, too. Goodbye."])


class Limits(IngressdCase):

    def test_twentieth_error_ends_the_session(self):
        inst = self.start(ingressd_soft_error_limit="100")
        c = self.client()
        for _ in range(19):
            self.assertEqual(c.command("bogus")[0][:3], "502")
        # The 20th error gets its reply, then the 421 before any read.
        self.assertEqual(c.command("bogus")[0][:3], "502")
        self.assertEqual(c.reply(), ["421 4.7.0 %s Error: too many errors" % HOST])
        self.assertTrue(c.closed())
        inst.require_log()
        inst.wait_for_log("too many errors after UNKNOWN from unknown[127.0.0.1]")

    def test_junk_commands_count_errors_after_the_limit(self):
        self.start(ingressd_junk_command_limit="100", ingressd_hard_error_limit="2")
        c = self.client()
        c.send("NOOP\r\n" * 101)
        for _ in range(101):
            self.assertEqual(c.reply(), ["250 2.0.0 Ok"])
        # The 102nd counts an error, the 103rd another: then the hard limit.
        self.assertEqual(c.command("NOOP"), ["250 2.0.0 Ok"])
        self.assertEqual(c.command("NOOP"), ["250 2.0.0 Ok"])
        self.assertEqual(c.reply(), ["421 4.7.0 %s Error: too many errors" % HOST])

    def test_junk_limited_commands(self):
        self.start(ingressd_junk_command_limit="4", ingressd_hard_error_limit="1")
        c = self.client()
        # MAIL is not junk-limited; each of the others counts, and the
        # sixth counts an error.
        for command in ("HELO a", "EHLO a", "MAIL FROM:<>", "RSET", "VRFY a@example.com",
                        "NOOP", "NOOP"):
            self.assertEqual(c.command(command)[-1][:3], "252" if command[0] == "V" else "250")
        self.assertEqual(c.reply(), ["421 4.7.0 %s Error: too many errors" % HOST])

    def test_stress_limits(self):
        self.start(stress="yes")
        c = self.client()
        self.assertEqual(c.command("bogus")[0][:3], "502")
        self.assertEqual(c.reply(), ["421 4.7.0 %s Error: too many errors" % HOST])
        # The junk limit is 1: the third NOOP counts the one error allowed.
        c = self.client()
        for _ in range(3):
            self.assertEqual(c.command("NOOP"), ["250 2.0.0 Ok"])
        self.assertEqual(c.reply(), ["421 4.7.0 %s Error: too many errors" % HOST])

    def test_timeout(self):
        inst = self.start(ingressd_timeout="2")
        c = self.client()
        c.command("EHLO client.example")
        self.assertEqual(c.reply(), ["421 4.4.2 %s Error: timeout exceeded" % HOST])
        self.assertTrue(c.closed())
        inst.require_log()
        inst.wait_for_log("timeout after EHLO from unknown[127.0.0.1]")

    def test_slow_stress_time_limit_bounds_a_whole_line(self):
        # Under stress the 10-s limit is a deadline for each line: a client
        # that trickles a byte a second never finishes its line in time.
        inst = self.start(stress="yes")
        c = self.client()
        start = time.monotonic()
        c.sock.settimeout(1)
        got = b""
        for byte in b"NOOP and on and on":
            try:
                c.send(bytes([byte]))
                got += c.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if b"\n" in got:
                break
        elapsed = time.monotonic() - start
        self.assertTrue(got.startswith(b"421 4.4.2 %s Error: timeout exceeded\r\n" % HOST.encode()),
                        got)
        self.assertGreaterEqual(elapsed, 9)
        inst.require_log()
        inst.wait_for_log("timeout after CONNECT from unknown[127.0.0.1]")

    def test_slow_replies_wait_after_the_soft_error_limit(self):
        # From the 10th error on, each reply waits a second and is sent at
        # once, even with a pipelined command still unanswered.
        self.start(ingressd_hard_error_limit="100")
        c = self.client()
        c.send("bogus\r\n" * 10)
        for _ in range(10):
            self.assertEqual(c.reply()[0][:3], "502")
        start = time.monotonic()
        c.send("NOOP\r\nNOOP\r\n")
        self.assertEqual(c.reply(), ["250 2.0.0 Ok"])
        first = time.monotonic()
        self.assertEqual(c.reply(), ["250 2.0.0 Ok"])
        second = time.monotonic()
        self.assertGreaterEqual(first - start, 0.9)
        self.assertGreaterEqual(second - first, 0.9)

    def test_improper_pipelining_logged_once(self):
        inst = self.start()
        c = self.client()
        c.send("HELO a\r\nNOOP\r\nNOOP\r\nNOOP\r\n")
        for _ in range(4):
            c.reply()
        c.command("QUIT")
        inst.require_log()
        inst.wait_for_log("improper command pipelining after HELO from unknown[127.0.0.1]: "
                          "NOOP\\r\\nNOOP\\r\\nNOOP\\r\\n")
        inst.wait_for_log("disconnect from")
        self.assertEqual(len([t for t in inst.log_texts() if "improper command pipelining" in t]),
                         1)

    def test_pipelined_auth_line_is_hidden(self):
        inst = self.start()
        c = self.client()
        c.send("HELO a\r\nAUTH PLAIN AGFiYwBzZWNyZXQ=\r\n")
        c.reply(), c.reply()
        c.command("QUIT")
        inst.require_log()
        inst.wait_for_log("improper command pipelining after HELO from unknown[127.0.0.1]: "
                          "AUTH PLAIN (hidden)\\r\\n")
        self.assertFalse([t for t in inst.log_texts() if "AGFiYwBzZWNyZXQ" in t])

    def test_ehlo_client_may_pipeline_but_not_after_data_enders(self):
        inst = self.start()
        c = self.client()
        c.command("EHLO a")
        c.send("RSET\r\nRSET\r\n")
        c.reply(), c.reply()
        c.command("QUIT")
        inst.require_log()
        inst.wait_for_log("disconnect from")
        self.assertFalse([t for t in inst.log_texts() if "improper command pipelining" in t])


class ConnectionLimits(IngressdCase):
    """The limits against the real counting service."""
    main_cf = {"ingressd_client_event_limit_exceptions": ""}
    master_cf = "anvil unix - - n - 1 anvil\n"

    def greeted(self):
        c = RawClient(self.port)
        self.addCleanup(c.close)
        self.assertEqual(c.reply()[0][:4], "220 ")
        return c

    def refused(self):
        c = RawClient(self.port)
        self.addCleanup(c.close)
        self.assertEqual(c.reply(),
                         ["421 4.7.0 %s Error: too many connections from 127.0.0.1" % HOST])
        self.assertTrue(c.closed())

    def test_count_limit(self):
        inst = self.start(ingressd_client_connection_count_limit="2")
        first, _ = self.greeted(), self.greeted()
        self.refused()
        inst.require_log()
        inst.wait_for_log("warning: Connection concurrency limit exceeded: 3 from "
                          "unknown[127.0.0.1] for service 127.0.0.1:%d" % self.port)
        # Each ended session lowers the count again: the refused one, and
        # the first one once it has quit.
        first.command("QUIT")

        def admitted():
            c = RawClient(self.port)
            self.addCleanup(c.close)
            return c.reply()[0][:4] == "220 "
        wait_until(admitted, what="a client greeted after a session ended")

    def test_rate_limit(self):
        inst = self.start(ingressd_client_connection_count_limit="0",
                          ingressd_client_connection_rate_limit="5")
        for _ in range(5):
            self.greeted().command("QUIT")
        self.refused()
        inst.require_log()
        inst.wait_for_log("warning: Connection rate limit exceeded: 6 from "
                          "unknown[127.0.0.1] for service 127.0.0.1:%d" % self.port)

    def test_exempt_client_is_not_counted(self):
        self.start(ingressd_client_connection_count_limit="1",
                   ingressd_client_event_limit_exceptions="127.0.0.1")
        self.greeted(), self.greeted()

    def test_failed_exception_list_is_a_local_data_error(self):
        inst = self.start(ingressd_client_connection_count_limit="1",
                          ingressd_client_event_limit_exceptions="fail:exempt")
        c = RawClient(self.port)
        self.addCleanup(c.close)
        self.assertEqual(c.reply(), ["421 4.3.0 %s Server local data error" % HOST])
        self.assertTrue(c.closed())
        inst.require_log()
        inst.wait_for_log("NOQUEUE: reject: CONNECT from unknown[127.0.0.1]: "
                          "421 4.3.0 %s Server local data error" % HOST)


class SlowClients(IngressdCase):
    """Many slow clients from one address outside mynetworks, against the
    real counting service and the default connection count limit."""
    master_cf = "anvil unix - - n - 1 anvil\n"
    clients = 500

    def open_slow_clients(self):
        socks = []
        for _ in range(self.clients):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(s.close)
            s.bind(("127.0.0.2", 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            socks.append(s)
        return socks

    def first_lines(self, socks, timeout=60):
        """The first reply line of each socket (None when it got none)."""
        lines = {s: b"" for s in socks}
        pending = set(socks)
        deadline = time.monotonic() + timeout
        while pending and time.monotonic() < deadline:
            readable = select.select(list(pending), [], [], deadline - time.monotonic())[0]
            for s in readable:
                try:
                    chunk = s.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    chunk = b""
                lines[s] += chunk
                if b"\n" in lines[s] or not chunk:
                    pending.discard(s)
        return {s: lines[s].split(b"\r\n")[0].decode() or None for s in socks}

    def test_slow_clients_do_not_keep_others_out(self):
        self.start(mynetworks="127.0.0.1/32", ingressd_client_event_limit_exceptions=None)
        socks = self.open_slow_clients()
        stop = threading.Event()

        def trickle():
            # Each slow client sends a byte every 10 seconds.
            while not stop.wait(10):
                for s in socks:
                    try:
                        s.send(b"N")
                    except OSError:
                        pass
        ticker = threading.Thread(target=trickle, daemon=True)
        ticker.start()
        self.addCleanup(ticker.join)
        self.addCleanup(stop.set)
        started = time.monotonic()
        normal = RawClient(self.port)
        self.addCleanup(normal.close)
        self.assertEqual(normal.reply()[0][:4], "220 ")
        self.assertLess(time.monotonic() - started, 5)
        replies = list(self.first_lines(socks).values())
        refused = "421 4.7.0 %s Error: too many connections from 127.0.0.2" % HOST
        greeted = [r for r in replies if r and r.startswith("220 ")]
        self.assertEqual(len(greeted), 50)
        self.assertEqual(replies.count(refused), self.clients - 50, set(replies))


class NoAnvil(IngressdCase):

    def test_absent_anvil_passes(self):
        self.start(ingressd_client_connection_count_limit="1")
        self.assertEqual(self.client().command("QUIT"), ["221 2.0.0 Bye"])


class LocalDataErrors(IngressdCase):

    def local_data_error(self, command, **settings):
        inst = self.start(**settings)
        c = self.client()
        self.assertEqual(c.command(command),
                         ["421 4.3.0 %s Server local data error" % HOST])
        self.assertTrue(c.closed())
        return inst

    def test_failing_command_filter(self):
        inst = self.local_data_error("NOOP", ingressd_command_filter="fail:filter")
        inst.require_log()
        inst.wait_for_log("warning: fail:filter lookup error for \"NOOP\"")
        inst.wait_for_log("NOQUEUE: reject: CONNECT from unknown[127.0.0.1]: "
                          "421 4.3.0 %s Server local data error" % HOST)

    def test_failing_discard_map(self):
        inst = self.local_data_error(
            "EHLO client.example", ingressd_discard_ehlo_keyword_address_maps="fail:ehlo")
        inst.require_log()
        inst.wait_for_log("warning: don't know what EHLO features to announce to "
                          "unknown[127.0.0.1]")

    def test_failing_verp_client_list(self):
        inst = self.local_data_error("EHLO client.example",
                                     ingressd_authorized_verp_clients="fail:verp")
        inst.require_log()
        inst.wait_for_log("warning: don't know if EHLO feature XVERP should be announced to "
                          "unknown[127.0.0.1]")

    def test_command_filter_replaces_lines(self):
        inst = self.start(ingressd_command_filter="static:NOOP")
        c = self.client()
        self.assertEqual(c.command("bogus"), ["250 2.0.0 Ok"])
        inst.require_log()
        inst.wait_for_log("unknown[127.0.0.1]: replacing command \"bogus\" with \"NOOP\"")


class Transcripts(IngressdCase):

    def cleanup(self, inst):
        peer = ScriptedCleanup(inst.path("public", "cleanup"))
        self.addCleanup(peer.close)
        return peer

    def test_protocol_errors_mail_one_transcript(self):
        inst = self.start(notify_classes="protocol")
        peer = self.cleanup(inst)
        c = self.client()
        c.command("EHLO client.example")
        c.command("bogus" + " word" * 30)
        c.command("AUTH PLAIN AGFiYwBzZWNyZXQ=")
        c.close()
        wait = time.monotonic() + 10
        while not peer.messages and time.monotonic() < wait:
            time.sleep(0.05)
        time.sleep(0.5)
        self.assertEqual(len(peer.messages), 1)
        kinds = dict(peer.messages[0])
        self.assertEqual(kinds["R"], "postmaster")
        text = peer.text()
        # The posting layer puts its own headers first.
        text = text[text.index("From: MAILER-DAEMON@%s (Mail Delivery System)" % HOST):]
        self.assertEqual(text[:6], [
            "From: MAILER-DAEMON@%s (Mail Delivery System)" % HOST, "To: postmaster (Postmaster)",
            "Subject: Vantrel SMTP server: errors from unknown[127.0.0.1]", "",
            "Transcript of session follows.", ""])
        self.assertEqual(text[6], " Out: 220 %s ESMTP Vantrel" % HOST)
        self.assertIn(" In:  EHLO client.example", text)
        # Wrapped at 78 columns between words, continuation lines indented.
        first = [n for n, line in enumerate(text) if line.startswith(" In:  bogus")][0]
        wrapped = text[first:first + 3]
        self.assertTrue(all(len(line) <= 79 for line in wrapped), wrapped)
        self.assertTrue(all(line.startswith("     word") for line in wrapped[1:]), wrapped)
        self.assertEqual(" ".join(line.strip() for line in wrapped),
                         "In:  bogus" + " word" * 30)
        self.assertIn(" Out: 502 5.5.2 Error: command not recognized", text)
        self.assertIn(" In:  AUTH PLAIN (hidden)", text)
        self.assertEqual(text[-3:], ["Session aborted, reason: lost connection", "",
                                     "For other details, see the local mail logfile"])
        self.assertFalse([line for line in text if "AGFiYwBzZWNyZXQ" in line])

    def test_long_session_mails_at_transaction_boundaries(self):
        inst = self.start(notify_classes="protocol")
        peer = self.cleanup(inst)
        c = self.client()
        c.command("bogus")
        c.send("NOOP\r\n" * 50)
        for _ in range(50):
            c.reply()
        # Past 100 lines RSET sends what the session has so far.
        self.assertEqual(c.command("RSET"), ["250 2.0.0 Ok"])
        wait_until(lambda: peer.messages, what="the first transcript")
        c.command("bogus")
        c.command("QUIT")
        wait_until(lambda: len(peer.messages) == 2, what="the second transcript")

        def transcript(n):
            text = peer.text(n)
            return text[text.index("Transcript of session follows.") + 2:]

        first, second = transcript(0), transcript(1)
        self.assertEqual(first[0], " Out: 220 %s ESMTP Vantrel" % HOST)
        self.assertEqual(first[-4:], [" In:  RSET", "", "",
                                      "For other details, see the local mail logfile"])
        self.assertEqual(len([line for line in first if line == " In:  NOOP"]), 50)
        self.assertEqual(second[:5], [" Out: 250 2.0.0 Ok", " In:  bogus",
                                      " Out: 502 5.5.2 Error: command not recognized",
                                      " In:  QUIT", " Out: 221 2.0.0 Bye"])
        time.sleep(0.5)
        self.assertEqual(len(peer.messages), 2)

    def test_no_classes_no_transcript(self):
        inst = self.start(notify_classes="")
        peer = self.cleanup(inst)
        c = self.client()
        c.command("bogus")
        c.command("QUIT")
        inst.require_log()
        inst.wait_for_log("disconnect from")
        time.sleep(0.5)
        self.assertEqual(peer.messages, [])


class Replies(IngressdCase):

    def test_soft_bounce_and_footer(self):
        self.start(soft_bounce="yes",
                   ingressd_reject_footer="Contact postmaster\\nabout $client")
        c = self.client()
        self.assertEqual(c.command("bogus"), [
            "402-4.5.2 Error: command not recognized",
            "402-4.5.2 Contact postmaster",
            "402 4.5.2 about unknown[127.0.0.1]"])

    def test_helo_name_is_neutered(self):
        self.start(ingressd_reject_footer="helo=$helo_name")
        c = self.client()
        self.assertEqual(c.command("HELO two words"), ["250 %s" % HOST])
        self.assertEqual(c.command("bogus")[-1], "502 5.5.2 helo=two?words")
        self.assertEqual(c.command("EHLO a(b)\\c;d@e\x01f")[-1], "250 DSN")
        self.assertEqual(c.command("bogus")[-1], "502 5.5.2 helo=a?b??c?d?e?f")

    def test_over_long_line_is_cut(self):
        inst = self.start()
        c = self.client()
        # The rest of the line is discarded, not read as another command.
        self.assertEqual(c.command("NOOP " + "x" * 3000), ["250 2.0.0 Ok"])
        self.assertEqual(c.command("QUIT"), ["221 2.0.0 Bye"])
        inst.require_log()
        inst.wait_for_log("warning: unknown[127.0.0.1]: request longer than 2048: NOOP " +
                          "x" * 25 + "...")

    def test_port_logging(self):
        inst = self.start(ingressd_client_port_logging="yes")
        c = self.client()
        port = c.sock.getsockname()[1]
        c.command("QUIT")
        inst.require_log()
        inst.wait_for_log("connect from unknown[127.0.0.1]:%d" % port)

    def test_verbose_auth_keeps_no_secret(self):
        inst = self.start()
        inst.write_master_cf("127.0.0.1:%d inet n - n - - ingressd -v\n" % self.port)
        inst.reload()
        time.sleep(1)
        c = self.client()
        c.command("AUTH PLAIN AGFiYwBzZWNyZXQ=")
        c.command("AUTH LOGIN " + "Q" * 3000)
        c.command("QUIT")
        inst.require_log()
        inst.wait_for_log("< unknown[127.0.0.1]: AUTH PLAIN (hidden)")
        inst.wait_for_log("disconnect from")
        for text in inst.log_texts():
            self.assertNotIn("AGFiYwBzZWNyZXQ", text)
            self.assertNotIn("QQQQ", text)


class Identity(IngressdCase):

    def test_localhost_name(self):
        inst = self.start(hosts="127.0.0.1 localhost\n", ingressd_peername_lookup="yes")
        c = self.client()
        c.command("QUIT")
        inst.require_log()
        inst.wait_for_log("connect from localhost[127.0.0.1]")

    def test_lookup_off(self):
        inst = self.start()
        c = self.client()
        c.command("QUIT")
        inst.require_log()
        inst.wait_for_log("connect from unknown[127.0.0.1]")


class Processes(IngressdCase):

    def test_sessions_ending_every_way_keep_the_descriptor_count(self):
        inst = self.start(maxproc="1", max_use="1000", ingressd_hard_error_limit="1")
        endings = [
            lambda c: c.command("QUIT"),
            lambda c: None,
            lambda c: c.send("NOOP"),
            lambda c: c.command("GET /"),
            lambda c: (c.command("bogus"), c.reply()),
        ]

        def session(n):
            c = RawClient(self.port)
            try:
                c.reply()
                endings[n % len(endings)](c)
            finally:
                c.close()

        session(0)
        pids = children_of(inst.proc.pid)
        self.assertEqual(len(pids), 1, pids)
        pid = pids[0]

        def descriptors():
            time.sleep(0.2)
            return len(os.listdir("/proc/%d/fd" % pid))

        before = descriptors()
        for n in range(500):
            session(n)
        self.assertEqual(children_of(inst.proc.pid), [pid])
        self.assertEqual(descriptors(), before)

    def test_unprivileged_service_refused(self):
        port = free_port()
        inst = MailInstance(self, main_cf={"ingressd_peername_lookup": "no"}, master_cf=(
            "127.0.0.1:%d inet n n n - - ingressd\n" % port))
        inst.start()
        c = RawClient(port)
        self.addCleanup(c.close)
        self.assertTrue(c.closed())
        inst.require_log()
        inst.wait_for_log("error: incorrect SMTP server privileges: uid=0 euid=0")
        inst.wait_for_log("fatal: the Vantrel SMTP server must run with $mail_owner privileges")

    def test_stand_alone_as_nobody(self):
        inst = self.start()
        # The before-queue filter (nobody listens there) is not for it.
        inst.trust_config_dir()
        r = self.run_stand_alone(inst, "ingressd_client_port_logging=yes",
                                 "ingressd_proxy_filter=127.0.0.1:9", user="nobody",
                                 data=b"EHLO client.example\r\nETRN example.com\r\n"
                                      b"MAIL FROM:<nobody>\r\nRCPT TO:<bob@example.com>\r\n"
                                      b"QUIT\r\n")
        out = r.stdout.decode().split("\r\n")
        self.assertEqual(out[0], "220 %s ESMTP Vantrel" % HOST, r.stderr)
        self.assertIn("458 Unable to queue messages", out)
        self.assertIn("250 2.1.5 Ok", out)
        self.assertEqual(out[-2:], ["221 2.0.0 Bye", ""])
        inst.require_log()
        inst.wait_for_log("connect from localhost[127.0.0.1]:0")
        inst.wait_for_log("warning: do not use ETRN in \"mailsubmit -bs\" mode")

    def run_stand_alone(self, inst, *settings, user="vantrel", data=b"QUIT\r\n"):
        env = clean_environment()
        env["MAIL_CONFIG"] = inst.config_dir
        argv = [os.path.join(inst.daemon_dir, "ingressd"), "-S"]
        for setting in settings:
            argv += ["-o", setting]
        return subprocess.run(inst._namespace_wrap(argv, user=user), input=data,
                              capture_output=True, cwd=inst.queue_dir, env=env, timeout=30)

    def test_start_up_settings(self):
        inst = self.start()
        inst.require_log()
        for setting, fatal in [
                ("ingressd_proxy_filter=127.0.0.1:9 ingressd_proxy_options=fast",
                 "unknown ingressd_proxy_options value \"fast\" in \"fast\""),
                ("ingressd_tls_security_level=Encrypt", "Invalid TLS level \"Encrypt\"")]:
            r = self.run_stand_alone(inst, *setting.split(" "))
            self.assertEqual(r.returncode, 1, setting)
            inst.wait_for_log("fatal: " + fatal)
        r = self.run_stand_alone(inst, "ingressd_sasl_auth_enable=yes", "ingressd_sasl_type=Cyrus")
        self.assertEqual(r.returncode, 1)
        inst.wait_for_log("warning: unsupported SASL server implementation: Cyrus")
        inst.wait_for_log("fatal: SASL per-process initialization failed")
        r = self.run_stand_alone(inst, "ingressd_tls_security_level=verify")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith(b"221 2.0.0 Bye\r\n"), r.stdout)
        inst.wait_for_log("warning: ingressd_tls_security_level: unsupported TLS level "
                          "\"verify\", using \"encrypt\"")
        inst.wait_for_log("warning: TLS has been selected, but TLS support is not compiled in")
        r = self.run_stand_alone(inst, "queue_minfree=1400", "message_size_limit=1000")
        self.assertEqual(r.returncode, 0, r.stderr)
        inst.wait_for_log("warning: queue_minfree(1400) should be at least "
                          "1.5*message_size_limit(1000)")

    def test_v4_mapped_client_is_an_ipv4_client(self):
        inst = self.start(inet_protocols="all")
        try:
            listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            listener.bind(("::ffff:127.0.0.1", 0))
        except OSError as e:
            self.skipTest("no dual-stack socket: %s" % e)
        self.addCleanup(listener.close)
        listener.listen(1)
        c = socket.create_connection(("127.0.0.1", listener.getsockname()[1]), timeout=20)
        self.addCleanup(c.close)
        conn, peer = listener.accept()
        self.assertTrue(peer[0].startswith("::ffff:"), peer)
        env = clean_environment()
        env["MAIL_CONFIG"] = inst.config_dir
        argv = inst._namespace_wrap([os.path.join(inst.daemon_dir, "ingressd"), "-S"],
                                    user="vantrel")
        proc = subprocess.Popen(argv, stdin=conn.fileno(), stdout=conn.fileno(),
                                cwd=inst.queue_dir, env=env)
        conn.close()
        client = RawClient(None, sock=c)
        self.assertTrue(client.reply()[0].startswith("220 "))
        self.assertEqual(client.command("QUIT"), ["221 2.0.0 Bye"])
        self.assertEqual(proc.wait(20), 0)
        inst.require_log()
        inst.wait_for_log("connect from unknown[127.0.0.1]")


if __name__ == "__main__":
    unittest.main()
