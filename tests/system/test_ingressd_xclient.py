"""XCLIENT and XFORWARD (mini instance: ingressd, cleanup, rewrited): a
front end on an authorised address changes the client identity that the
restrictions, logs and Received header see, or forwards attributes for the
queue file; any other client is refused and keeps every other command.
Clients connect from addresses of 127.0.0.0/8."""

import os
import re
import socket
import time
import unittest

from mail_instance import free_port
from mini_instance import MiniInstance
from smtp_client import SourceClient

HOST = "mx.example.test"
FRONT = "127.0.0.2"    # authorised for XCLIENT and XFORWARD
LOCAL = "127.0.0.1"    # authorised for XFORWARD only
OUTSIDER = "127.0.0.3"
CLIENTS = "192.0.2.66/32 REJECT spoofed client\n127.0.0.0/8 OK\n"
NO_AUTH = "550 5.7.0 Error: insufficient authorization"


class XclientCase(unittest.TestCase):

    def setUp(self):
        self.port = free_port()
        cf = {"myhostname": HOST, "ingressd_peername_lookup": "no", "notify_classes": "",
              "ingressd_authorized_xclient_hosts": FRONT,
              "ingressd_authorized_xforward_hosts": "%s, %s" % (FRONT, LOCAL)}
        self.inst = MiniInstance(self, main_cf=cf, master_cf=(
            "127.0.0.1:%d inet n - n - - ingressd\n" % self.port))
        self.inst._write_config("clients", CLIENTS)
        self.inst.write_main_cf(ingressd_client_restrictions=(
            "check_client_access cidr:%s, reject_unknown_client_hostname"
            % os.path.join(self.inst.config_dir, "clients")),
            ingressd_recipient_restrictions=(
            "permit_sasl_authenticated, permit_mynetworks, reject_unauth_destination"))
        self.inst.start()
        self.inst.require_log()

    def client(self, source):
        c = SourceClient(self.port, source)
        self.addCleanup(c.close)
        self.assertTrue(c.greeting.startswith("220 "), c.greeting)
        return c

    def queued(self, c, helo=None):
        """Sends one message; returns its queue file's records as
        (type, data) pairs."""
        if helo:
            self.assertEqual(c.cmd("EHLO " + helo), "250 DSN")
        self.assertEqual(c.cmd("MAIL FROM:<alice@example.test>"), "250 2.1.0 Ok")
        self.assertEqual(c.cmd("RCPT TO:<bob@%s>" % HOST), "250 2.1.5 Ok")
        self.assertTrue(c.cmd("DATA").startswith("354"))
        reply = c.cmd("Subject: hi\r\n\r\nbody\r\n.")
        self.assertTrue(reply.startswith("250 2.0.0 Ok: queued as "), reply)
        queue_id = reply.split()[-1]
        path = self.inst.queue_file("incoming", queue_id)
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, "no queue file")
            time.sleep(0.05)
        return queue_id, [(t, d) for _, t, _, d in self.inst.dump("incoming", queue_id)]

    def attrs(self, records):
        return dict(d.split("=", 1) for t, d in records if t == "A" and "=" in d)

    def received(self, records):
        text = [d for t, d in records if t == "N"]
        return "\n".join(text[:3])

    def test_xclient_identity_drives_restrictions_and_headers(self):
        c = self.client(FRONT)
        self.assertIn("250-XCLIENT NAME ADDR PROTO HELO REVERSE_NAME PORT LOGIN",
                      c.command("EHLO front.example"))
        # A new identity is checked as if it had connected.
        self.assertTrue(c.cmd("XCLIENT NAME=spoof.example ADDR=192.0.2.66").startswith("220 "))
        c.cmd("EHLO spoof.example")
        c.cmd("MAIL FROM:<alice@example.test>")
        self.assertEqual(c.cmd("RCPT TO:<bob@%s>" % HOST),
                         "554 5.7.1 <spoof.example[192.0.2.66]>: Client host rejected: "
                         "spoofed client")
        self.inst.wait_for_log("reject: RCPT from spoof.example[192.0.2.66]: 554 ")
        self.assertEqual(c.cmd("XCLIENT NAME=other.example"),
                         "503 5.5.1 Error: MAIL transaction in progress")
        c.cmd("RSET")
        # The host list decides for the new client, which is not a front end.
        self.assertEqual(c.cmd("XCLIENT NAME=other.example"), NO_AUTH)

        c = self.client(FRONT)
        self.assertTrue(c.cmd("XCLIENT NAME=[TEMPUNAVAIL] ADDR=192.0.2.5").startswith("220 "))
        c.cmd("MAIL FROM:<alice@example.test>")
        self.assertTrue(c.cmd("RCPT TO:<bob@%s>" % HOST).startswith("450 4.7.1 "))

        # The IPv6 form: bare for the address, prefixed for headers.
        c = self.client(FRONT)
        self.assertTrue(c.cmd("XCLIENT NAME=good.example ADDR=IPv6:2001:db8::1 PORT=4711 "
                              "HELO=front+2Dhelo.example PROTO=esmtp").startswith("220 "))
        _, records = self.queued(c)
        self.assertRegex(self.received(records),
                         r"^Received: from front-helo\.example \(good\.example "
                         r"\[IPv6:2001:db8::1\]\)\n\\x09by mx\.example\.test \(\S+\) with ESMTP id ")
        attrs = self.attrs(records)
        self.assertEqual((attrs["client_address"], attrs["log_client_address"],
                          attrs["client_port"], attrs["client_address_type"]),
                         ("2001:db8::1", "IPv6:2001:db8::1", "4711", str(int(socket.AF_INET6))))

    def test_xclient_login_counts_as_authenticated(self):
        for login, reply in (("LOGIN=alice", "250 2.1.5 Ok"),
                             ("", "554 5.7.1 <carol@elsewhere.example>: Relay access denied")):
            with self.subTest(login=login):
                c = self.client(FRONT)
                self.assertTrue(c.cmd("XCLIENT NAME=good.example ADDR=192.0.2.5 " + login)
                                .startswith("220 "))
                c.cmd("EHLO good.example")
                c.cmd("MAIL FROM:<alice@example.test>")
                self.assertEqual(c.cmd("RCPT TO:<carol@elsewhere.example>"), reply)

    def test_refused_xclient_changes_nothing(self):
        c = self.client(FRONT)
        c.cmd("EHLO front.example")
        # Not even the attributes before the one that failed.
        for args, reply in (("NAME=other.example FOO=1",
                             "501 5.5.4 Bad XCLIENT attribute name: FOO"),
                            ("NAME=other.example HELO=" + "a" * 256,
                             "501 5.5.4 Error: attribute value too long"),
                            ("ADDR=192.0.2.66 PORT=x", "501 5.5.4 Bad PORT syntax: x"),
                            ("NAME=other.example ADDR=", "501 5.5.4 Error: attribute=value expected"),
                            ("", "501 5.5.4 Syntax: XCLIENT attribute=value...")):
            self.assertEqual(c.cmd(("XCLIENT " + args).strip()), reply)
        _, records = self.queued(c)
        self.assertRegex(self.received(records),
                         r"^Received: from front\.example \(unknown \[127\.0\.0\.2\]\)\n"
                         r"\\x09by \S+ \(\S+\) with ESMTP id ")
        # Without HELO the new client has said neither HELO nor EHLO.
        self.assertTrue(c.cmd("XCLIENT NAME=plain.example").startswith("220 "))
        _, records = self.queued(c)
        self.assertRegex(self.received(records),
                         r"^Received: from plain\.example \(plain\.example "
                         r"\[127\.0\.0\.2\]\)\n\\x09by \S+ \(\S+\) with SMTP id ")

    def test_unauthorised_client_keeps_other_commands(self):
        c = self.client(OUTSIDER)
        ehlo = c.command("EHLO outside.example")
        self.assertFalse([line for line in ehlo if "XCLIENT" in line or "XFORWARD" in line])
        self.assertEqual(c.cmd("XCLIENT NAME=good.example ADDR=192.0.2.1"), NO_AUTH)
        self.assertEqual(c.cmd("XFORWARD NAME=good.example"), NO_AUTH)
        self.assertEqual(c.cmd("NOOP"), "250 2.0.0 Ok")
        _, records = self.queued(c)
        self.assertEqual(self.attrs(records)["log_client_address"], OUTSIDER)
        # XFORWARD alone gives no right to XCLIENT.
        local = self.client(LOCAL)
        self.assertEqual(local.cmd("XCLIENT NAME=good.example"), NO_AUTH)

    def test_xforward_accumulates_for_one_transaction(self):
        c = self.client(LOCAL)
        self.assertIn("250-XFORWARD NAME ADDR PROTO HELO SOURCE PORT IDENT",
                      c.command("EHLO relay.example"))
        self.assertEqual(c.cmd("XFORWARD NAME=up.example ADDR=192.0.2.9 PORT=2525"),
                         "250 2.0.0 Ok")
        self.assertEqual(c.cmd("XFORWARD IDENT=UPQ1 SOURCE=REMOTE PROTO=ESMTP "
                               "HELO=up-helo.example"), "250 2.0.0 Ok")
        long_proto = "P" * 65
        self.assertEqual(c.cmd("XFORWARD NAME=late.example PROTO=" + long_proto),
                         "501 5.5.4 Bad PROTO syntax: " + long_proto)
        queue_id, records = self.queued(c)
        attrs = self.attrs(records)
        self.assertEqual({k: attrs.get(k) for k in (
            "log_client_name", "log_client_address", "log_client_port", "log_helo_name",
            "log_protocol_name", "log_ident", "rewrite_context", "client_address")},
            {"log_client_name": "up.example", "log_client_address": "192.0.2.9",
             "log_client_port": "2525", "log_helo_name": "up-helo.example",
             "log_protocol_name": "ESMTP", "log_ident": "UPQ1", "rewrite_context": "remote",
             "client_address": LOCAL})
        self.inst.wait_for_log(re.compile(r"^%s: client=unknown\[127\.0\.0\.1\], "
                                          r"orig_queue_id=UPQ1, "
                                          r"orig_client=up\.example\[192\.0\.2\.9\]$"
                                          % queue_id))
        # The next transaction starts without them.
        queue_id, records = self.queued(c)
        attrs = self.attrs(records)
        self.assertEqual((attrs["log_client_address"], attrs["rewrite_context"],
                          attrs["log_ident"]), (LOCAL, "local", queue_id))


class FailingHostLists(unittest.TestCase):
    """A host list that cannot be searched decides nothing: the session
    ends with the local data error."""

    def test_lookup_errors(self):
        for setting, command, warning in (
                ("ingressd_authorized_xclient_hosts", "XCLIENT NAME=good.example",
                 "don't know if command XCLIENT should be allowed from unknown[127.0.0.1]"),
                ("ingressd_authorized_xforward_hosts", "XFORWARD NAME=good.example",
                 "don't know if command XFORWARD should be allowed from unknown[127.0.0.1]"),
                ("ingressd_authorized_xforward_hosts", "EHLO client.example",
                 "don't know if EHLO feature XFORWARD should be announced to unknown[127.0.0.1]")):
            with self.subTest(command=command):
                port = free_port()
                inst = MiniInstance(self, main_cf={
                    "myhostname": HOST, "ingressd_peername_lookup": "no",
                    setting: "fail:hosts"},
                    master_cf="127.0.0.1:%d inet n - n - - ingressd\n" % port)
                inst.start()
                c = SourceClient(port, LOCAL)
                self.addCleanup(c.close)
                self.assertEqual(c.cmd(command), "421 4.3.0 %s Server local data error" % HOST)
                inst.require_log()
                inst.wait_for_log(warning)
                inst.stop()


if __name__ == "__main__":
    unittest.main()
