"""The SMTP server's delegation to a policy server: a scripted server on a
UNIX-domain socket (name=value lines, an empty line ends a list) records
every request and answers by the recipient's local part."""

import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from attr_peer import listen_unix  # noqa: E402
from mail_instance import free_port  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from smtp_client import RawClient  # noqa: E402

HOST = "mx.example.test"
NAMES = ["request", "protocol_state", "protocol_name", "client_address", "client_name",
         "reverse_client_name", "helo_name", "sender", "recipient", "recipient_count",
         "queue_id", "instance", "size", "etrn_domain", "stress", "sasl_method",
         "sasl_username", "sasl_sender"]


class PolicyPeer:
    """answer(attrs, connection number) gives the reply bytes, or None to
    stay silent."""

    def __init__(self, test, path, answer):
        self.answer = answer
        self.requests = []  # (connection number, raw request)
        self.connections = 0
        self.closed = 0
        self.cond = threading.Condition()
        self.sock = listen_unix(path, 5, self._accept)
        test.addCleanup(self.sock.close)

    def _accept(self, conn):
        with self.cond:
            self.connections += 1
            number = self.connections
        threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    def _serve(self, conn, number):
        data = b""
        with conn:
            while True:
                end = data.find(b"\n\n")
                if end >= 0:
                    raw, data = data[:end + 2], data[end + 2:]
                    attrs = dict(line.split("=", 1) for line in raw.decode().splitlines() if line)
                    with self.cond:
                        self.requests.append((number, raw))
                        self.cond.notify_all()
                    reply = self.answer(attrs, number)
                    if reply is None:
                        continue
                    if reply == b"close":
                        break
                    conn.sendall(reply)
                    continue
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        with self.cond:
            self.closed += 1
            self.cond.notify_all()

    def wait(self, predicate, timeout=15):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("policy peer: condition not met in %d s" % timeout)
                self.cond.wait(left)


def by_recipient(attrs, number):
    """Actions named by the recipient's local part."""
    local = attrs.get("recipient", "").split("@")[0]
    actions = {"dunno": "DUNNO", "ok": "OK", "reject": "REJECT not with us",
               "later": "defer_if_permit 4.7.2 come back later", "cls": "special",
               "prepend": "PREPEND X-Policy: seen", "extra": None, "big": None}
    if local == "extra":
        return b"action=OK\nfoo=bar\n\n"
    if local == "big":
        return b"action=" + b"x" * (1024 * 1024 + 10) + b"\n\n"
    if local == "silent":
        return None
    return ("action=%s\n\n" % actions.get(local, "DUNNO")).encode()


class Policy(unittest.TestCase):

    def start(self, answer=by_recipient, **settings):
        self.port = free_port()
        # One server process, so one policy client.
        self.inst = MiniInstance(self, main_cf={
            "myhostname": HOST, "notify_classes": "", "local_recipient_maps": "",
            "ingressd_soft_error_limit": "100", "ingressd_hard_error_limit": "100",
        }, master_cf="127.0.0.1:%d inet n - n - 1 ingressd\n" % self.port,
            hosts="127.0.0.1 localhost\n")
        self.server = "unix:" + os.path.join(self.inst.root, "policy")
        self.peer = PolicyPeer(self, self.server[5:], answer)
        self.inst.write_main_cf(**{k: v.replace("$server", self.server)
                                   for k, v in settings.items()})
        self.inst.start()
        self.inst.require_log()

    def client(self):
        c = RawClient(self.port)
        self.addCleanup(c.close)
        self.assertTrue(c.reply()[-1].startswith("220 "))
        return c

    def rcpt(self, local):
        c = self.client()
        c.command("EHLO c.example")
        c.command("MAIL FROM:<a@client.example>")
        reply = c.command("RCPT TO:<%s@%s>" % (local, HOST))[-1]
        c.command("QUIT")
        return reply

    def test_request_attributes(self):
        self.start(ingressd_delay_reject="no",
                   ingressd_client_restrictions="check_policy_service $server",
                   ingressd_recipient_restrictions="check_policy_service $server, "
                                                   "permit_auth_destination, reject",
                   ingressd_data_restrictions="check_policy_service $server",
                   ingressd_end_of_data_restrictions="check_policy_service $server")
        c = self.client()
        c.command("EHLO c.example")
        c.command("MAIL FROM:<a@client.example> SIZE=1234")
        self.assertEqual(c.command("RCPT TO:<one@%s>" % HOST)[-1], "250 2.1.5 Ok")
        self.assertEqual(c.command("RCPT TO:<two@%s>" % HOST)[-1], "250 2.1.5 Ok")
        self.assertTrue(c.command("DATA")[-1].startswith("354 "))
        queued = c.command("Subject: x\r\n\r\nbody\r\n.")[-1]
        self.assertTrue(queued.startswith("250 2.0.0 Ok: queued as "), queued)
        queue_id = queued.split()[-1]
        c.command("QUIT")
        self.peer.wait(lambda: len(self.peer.requests) == 5)
        raws = [raw.decode() for _, raw in self.peer.requests]
        instance = re.search(r"^instance=(.+)$", raws[1], re.M).group(1)
        self.assertRegex(instance, r"^[0-9a-f]+\.[0-9a-f]+\.[0-9a-f]+\.[0-9a-f]+$")
        size = re.search(r"^size=(\d+)$", raws[4], re.M).group(1)
        self.assertGreater(int(size), 0)

        def request(**values):
            base = {"request": "ingressd_access_policy", "client_address": "127.0.0.1",
                    "client_name": "localhost", "reverse_client_name": "localhost",
                    "recipient_count": "0", "size": "0"}
            base.update(values)
            return "".join("%s=%s\n" % (n, base.get(n, "")) for n in NAMES) + "\n"

        mail = {"protocol_name": "ESMTP", "helo_name": "c.example",
                "sender": "a@client.example", "instance": instance, "size": "1234"}
        self.maxDiff = None
        self.assertEqual(raws, [
            request(protocol_state="CONNECT", protocol_name="SMTP"),
            request(protocol_state="RCPT", recipient="one@" + HOST, **mail),
            request(protocol_state="RCPT", recipient="two@" + HOST, queue_id=queue_id, **mail),
            request(protocol_state="DATA", recipient_count="2", queue_id=queue_id, **mail),
            request(protocol_state="END-OF-MESSAGE", recipient_count="2", queue_id=queue_id,
                    **dict(mail, size=size)),
        ])

    def test_actions(self):
        self.start(ingressd_restriction_classes="special", special="reject",
                   ingressd_recipient_restrictions="check_policy_service $server, "
                                                   "permit_auth_destination, reject")
        for local, expected in [
                ("dunno", "250 2.1.5 Ok"),
                ("ok", "250 2.1.5 Ok"),
                ("reject", "554 5.7.1 <reject@%s>: Recipient address rejected: not with us"
                 % HOST),
                ("later", "450 4.7.2 come back later"),
                ("cls", "554 5.7.1 <cls@%s>: Recipient address rejected: Access denied" % HOST)]:
            with self.subTest(local=local):
                self.assertEqual(self.rcpt(local), expected)
        c = self.client()
        c.command("EHLO c.example")
        c.command("MAIL FROM:<a@client.example>")
        self.assertEqual(c.command("RCPT TO:<prepend@%s>" % HOST)[-1], "250 2.1.5 Ok")
        c.command("DATA")
        queue_id = c.command("Subject: x\r\n\r\nbody\r\n.")[-1].split()[-1]
        c.command("QUIT")
        headers = [d for _, t, _, d in self.inst.dump("incoming", queue_id) if t == "N"]
        self.assertIn("X-Policy: seen", headers)

    def test_bad_replies(self):
        self.start(ingressd_policy_service_timeout="2s",
                   ingressd_recipient_restrictions="check_policy_service $server, "
                                                   "permit_auth_destination, reject")
        for local, warning in [("extra", "warning: policy server %s: " % self.server),
                               ("big", "warning: problem talking to server " + self.server[5:]),
                               ("silent", "warning: problem talking to server " + self.server[5:])]:
            with self.subTest(local=local):
                self.assertEqual(self.rcpt(local), "451 4.3.5 Server configuration problem")
                self.inst.wait_for_log(warning)
        # The process goes on talking to the server.
        self.assertEqual(self.rcpt("ok"), "250 2.1.5 Ok")

    def test_retry_after_close(self):
        def answer(attrs, number):
            reply = by_recipient(attrs, number)
            # The first connection answers once; it reads the second
            # request and closes without an answer.
            if number == 1:
                with self.peer.cond:
                    if len(self.peer.requests) > 1:
                        return b"close"
            return reply

        self.start(answer=answer,
                   ingressd_recipient_restrictions="check_policy_service $server, "
                                                   "permit_auth_destination, reject")
        self.assertEqual(self.rcpt("ok"), "250 2.1.5 Ok")
        self.assertEqual(self.rcpt("reject"), "554 5.7.1 <reject@%s>: Recipient address "
                         "rejected: not with us" % HOST)
        self.assertEqual(self.peer.connections, 2)
        self.assertEqual([n for n, _ in self.peer.requests], [1, 1, 2])

    def test_connection_limits(self):
        for limits in ({"ingressd_policy_service_max_idle": "2s"},
                       {"ingressd_policy_service_max_ttl": "2s"}):
            with self.subTest(limits=limits):
                self.start(ingressd_recipient_restrictions="check_policy_service $server, "
                                                           "permit_auth_destination, reject",
                           **limits)
                c = self.client()
                c.command("EHLO c.example")
                c.command("MAIL FROM:<a@client.example>")
                for local in ("one", "two"):
                    self.assertEqual(c.command("RCPT TO:<%s@%s>" % (local, HOST))[-1],
                                     "250 2.1.5 Ok")
                c.command("QUIT")
                self.assertEqual(self.peer.connections, 1)
                self.peer.wait(lambda: self.peer.closed == 1)
                self.assertEqual(self.rcpt("ok"), "250 2.1.5 Ok")
                self.assertEqual(self.peer.connections, 2)
                self.inst.stop()


if __name__ == "__main__":
    unittest.main()
