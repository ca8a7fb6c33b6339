"""The SMTP server's mail filters: real filters (python3-milter) and a raw
peer on unix sockets, driven by SMTP clients. Verdicts at each event,
discard and hold marks, the macros that filters see, and the hand-over
of the filters to the cleanup service with the message."""

import os
import re
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from dns_peer import DnsPeer  # noqa: E402
from mail_instance import free_port, wait_until  # noqa: E402
from milter_fixture import MilterFilter, RawMilterPeer  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from smtp_client import RawClient  # noqa: E402

HOST = "mx.example.test"
RCPT = "user@" + HOST
REJECT = "550 5.7.1 Command rejected"
TEMPFAIL = "451 4.7.1 Service unavailable - try again later"
TRANSACTION = [("EHLO c.example", "250 "), ("MAIL FROM:<a@client.example>", "250 2.1.0 Ok"),
               ("RCPT TO:<%s>" % RCPT, "250 2.1.5 Ok"), ("DATA", "354 "),
               ("Subject: x\r\n\r\nbody\r\n.", "250 2.0.0 Ok: queued as ")]


def shutdown_at(letter):
    """A raw filter that continues every event until letter, where it asks
    the server to close the connection."""
    def handler(session):
        session.negotiate()
        while True:
            cmd, _ = session.recv()
            if cmd == letter:
                session.send("4")
            elif cmd in "CHMRTLNBEU":
                session.send("c")
            elif cmd == "Q":
                return
    return handler


class IngressdMilter(unittest.TestCase):

    def start(self, scenarios=(), raw=None, down=(), dns=None, **settings):
        self.port = free_port()
        self.inst = MiniInstance(self, main_cf={
            "myhostname": HOST, "notify_classes": "", "local_recipient_maps": "",
            "ingressd_soft_error_limit": "100", "ingressd_hard_error_limit": "100",
        }, master_cf="127.0.0.1:%d inet n - n - 1 ingressd\n" % self.port,
            hosts="127.0.0.1 localhost\n")
        self.filters = []
        endpoints = []
        for n, scenario in enumerate(scenarios):
            f = MilterFilter(self.inst.path(), scenario, name="filter%d" % n)
            f.__enter__()
            self.addCleanup(f.__exit__, None, None, None)
            os.chmod(f.socket_path, 0o666)
            self.filters.append(f)
            endpoints.append(f.endpoint)
        if raw:
            peer = RawMilterPeer(self.inst.path(), raw)
            peer.__enter__()
            self.addCleanup(peer.__exit__, None, None, None)
            os.chmod(peer.socket_path, 0o666)
            endpoints.append(peer.endpoint)
        endpoints += ["unix:" + self.inst.path(name + ".sock") for name in down]
        self.inst.write_main_cf(ingressd_milters=" ".join(endpoints), **settings)
        self.dns = DnsPeer(self.inst, dns) if dns is not None else None
        self.inst.start()
        if self.dns:
            self.dns.start()
        self.inst.require_log()

    def client(self, source=None):
        sock = self.dns.connect(("127.0.0.1", self.port), source=source) if self.dns else None
        c = RawClient(self.port, sock=sock)
        self.addCleanup(c.close)
        return c

    def transaction(self, c, steps=TRANSACTION):
        """Runs steps while they succeed; the first reply that does not
        start as expected, or the last reply."""
        reply = None
        for command, expected in steps:
            reply = c.command(command)
            if not reply[-1].startswith(expected):
                return reply
        return reply

    def queued_id(self, reply):
        self.assertRegex(reply[-1], r"^250 2\.0\.0 Ok: queued as \w+$")
        return reply[-1].split()[-1]

    def test_verdicts_at_each_event(self):
        rej_421 = {"setreply": {"connect": ["421", "4.7.0", "not now"]},
                   "verdicts": {"connect": "tempfail"}}
        for scenario, where, expected in [
                ({"verdicts": {"envfrom": "reject"}}, "MAIL", [REJECT]),
                ({"verdicts": {"envrcpt": "tempfail"}}, "RCPT", [TEMPFAIL]),
                ({"verdicts": {"data": "reject"}}, "DATA", [REJECT]),
                ({"verdicts": {"eom": "tempfail"}}, None, [TEMPFAIL]),
                # A refused EHLO keeps only the host name and the status codes.
                ({"verdicts": {"hello": "reject"}}, None,
                 ["250-" + HOST, "250 ENHANCEDSTATUSCODES"])]:
            with self.subTest(scenario=scenario):
                self.start([scenario])
                c = self.client()
                self.assertTrue(c.reply()[-1].startswith("220 "))
                if where is None and "hello" in scenario["verdicts"]:
                    self.assertEqual(c.command("EHLO c.example"), expected)
                else:
                    self.assertEqual(self.transaction(c), expected)
                if where:
                    self.inst.wait_for_log(re.compile(
                        r"^\w+: milter-reject: %s from localhost\[127\.0\.0\.1\]: %s;"
                        % (where, re.escape(expected[0]))))
                self.inst.stop()
        # A command the server does not know goes to the filters.
        self.start([{"verdicts": {"unknown": "reject"}}])
        c = self.client()
        c.reply()
        c.command("EHLO c.example")
        self.assertEqual(c.command("FOO bar"), [REJECT])
        self.assertEqual(self.filters[0].callbacks(wait_for_cb="unknown")[-1]["args"],
                         ["FOO"])
        self.inst.stop()
        for scenario, greeting, closed in [
                ({"verdicts": {"connect": "reject"}},
                 "554 %s ESMTP not accepting connections" % HOST, False),
                (rej_421, "421 %s Service unavailable - try again later" % HOST, True)]:
            with self.subTest(scenario=scenario):
                self.start([scenario])
                c = self.client()
                self.assertEqual(c.reply(), [greeting])
                if closed:
                    self.assertTrue(c.closed())
                self.inst.stop()

    def test_discard_hold_and_shutdown(self):
        # Discard: the client sees the message queued, no file stays, and
        # the filter sees no more of the transaction.
        self.start([{"verdicts": {"envrcpt": "discard"}}])
        c = self.client()
        c.reply()
        queue_id = self.queued_id(self.transaction(c))
        for queue in ("incoming", "hold"):
            self.assertFalse(os.path.exists(self.inst.queue_file(queue, queue_id)))
        self.assertNotIn("data", self.filters[0].names())
        self.inst.stop()
        # A filter that is down, with quarantine as its default: held.
        self.start(down=["nothing"], milter_default_action="quarantine")
        c = self.client()
        c.reply()
        queue_id = self.queued_id(self.transaction(c))
        wait_until(lambda: os.path.exists(self.inst.queue_file("hold", queue_id)),
                   what="the held queue file")
        self.inst.stop()
        # A filter that asks to close the connection.
        self.start(raw=shutdown_at("M"))
        c = self.client()
        c.reply()
        self.assertEqual(self.transaction(c), ["421 4.7.0 Server closing connection"])
        self.assertTrue(c.closed())

    def test_first_reject_hides_event_from_second(self):
        self.start([{"verdicts": {"envrcpt": "reject"}}, {}])
        c = self.client()
        c.reply()
        self.assertEqual(self.transaction(c), [REJECT])
        c.command("QUIT")
        second = self.filters[1]
        names = second.names(wait_for_cb="close")
        self.assertIn("envfrom", names)
        self.assertNotIn("envrcpt", names)

    def test_macros(self):
        records = ["ptr-record=2.0.0.127.in-addr.arpa,client.example",
                   "host-record=client.example,127.0.0.2",
                   "ptr-record=3.0.0.127.in-addr.arpa,forged.example",
                   "host-record=forged.example,127.0.0.9"]
        connect = ["j", "{daemon_name}", "v", "{_}", "{client_addr}", "{client_name}",
                   "{client_ptr}", "{client_resolve}", "{client_port}"]
        mail = ["{mail_addr}", "{mail_host}", "{mail_mailer}"]
        rcpt = ["{rcpt_addr}", "{rcpt_host}", "{rcpt_mailer}"]
        self.start([{"macros": connect + mail + rcpt + ["i", "{i}"],
                     "protocols": ["rcpt_rej"]}], dns=records,
                   milter_connect_macros=" ".join(connect),
                   ingressd_recipient_restrictions="reject_unauth_destination",
                   milter_data_macros="i {i}")
        filt = self.filters[0]
        for source, underscore, resolve, sender in [
                ("127.0.0.2", "client.example [127.0.0.2]", "OK", ""),
                ("127.0.0.3", "forged.example [127.0.0.3] (may be forged)", "FORGED",
                 "a@client.example")]:
            with self.subTest(source=source):
                before = len(filt.callbacks())
                c = self.client(source)
                c.reply()
                c.command("EHLO c.example")
                self.assertEqual(c.command("MAIL FROM:<%s>" % sender)[-1], "250 2.1.0 Ok")
                self.assertEqual(c.command("RCPT TO:<x@elsewhere.test>")[-1],
                                 "554 5.7.1 <x@elsewhere.test>: Relay access denied")
                self.assertEqual(c.command("RCPT TO:<%s>" % RCPT)[-1], "250 2.1.5 Ok")
                c.command("DATA")
                queue_id = self.queued_id([c.command("Subject: x\r\n\r\nbody\r\n.")[-1]])
                c.command("QUIT")
                filt.callbacks(wait_for_cb="close")
                wait_until(lambda: sum(1 for cb in filt.callbacks()[before:]
                                       if cb["cb"] == "close") >= 1, what="close")
                calls = filt.callbacks()[before:]
                seen = {}
                for call in calls:
                    seen.setdefault(call["cb"], []).append(call["macros"])
                conn = seen["connect"][0]
                self.assertEqual({k: conn.get(k) for k in connect if k != "v"}, {
                    "j": HOST, "{daemon_name}": HOST, "{_}": underscore,
                    "{client_addr}": source,
                    "{client_name}": "client.example" if resolve == "OK" else "unknown",
                    "{client_ptr}": underscore.split()[0], "{client_resolve}": resolve,
                    "{client_port}": conn.get("{client_port}")})
                self.assertRegex(conn["v"], r"^Vantrel \S+$")
                self.assertTrue(conn["{client_port}"].isdigit())
                # The null sender's empty value is one that filters are not sent.
                self.assertEqual(seen["envfrom"][0].get("{mail_addr}"), sender or None)
                if sender:
                    self.assertEqual(seen["envfrom"][0].get("{mail_mailer}"), "smtp")
                rejected, accepted = seen["envrcpt"][0], seen["envrcpt"][1]
                self.assertEqual({k: rejected.get(k) for k in rcpt}, {
                    "{rcpt_addr}": "Relay access denied", "{rcpt_host}": "5.7.1",
                    "{rcpt_mailer}": "error"})
                self.assertEqual(accepted.get("{rcpt_addr}"), RCPT)
                self.assertEqual(accepted.get("{rcpt_mailer}"), "local")
                data = seen["data"][0]
                self.assertEqual((data.get("i"), data.get("{i}")), (queue_id, queue_id))

    def test_handover_and_lost_cleanup(self):
        self.start([{"edits": [["addheader", "X-Filtered", "yes"]]}])
        c = self.client()
        c.reply()
        queue_id = self.queued_id(self.transaction(c))
        headers = [d for _, t, _, d in self.inst.dump("incoming", queue_id, follow=True)
                   if t == "N"]
        self.assertIn("X-Filtered: yes", headers)
        self.inst.stop()
        # The cleanup service dies while it holds the filters.
        self.start([{"edits": [["addheader", "X-Filtered", "yes"]], "pace": 30}])
        c = self.client()
        c.reply()
        self.assertTrue(self.transaction(c, TRANSACTION[:-1])[-1].startswith("354 "))
        c.send("Subject: x\r\n\r\nbody\r\n.\r\n")
        self.filters[0].callbacks(wait_for_cb="eom")
        for pid in self.inst.service_pids("cleanup"):
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(c.reply(), ["451 4.3.0 Error: queue file write error"])
        self.assertEqual(c.command("MAIL FROM:<a@client.example>"),
                         ["421 4.3.0 Mail system error"])
        self.assertTrue(c.closed())


if __name__ == "__main__":
    unittest.main()
