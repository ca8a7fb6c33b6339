"""The QMQP server batchind under the harness's master, with the cleanup
service and rewrited: packets from a small netstring client, queue files
left in incoming (no queue manager runs) and read back with record_dump;
a scripted cleanup service for the status replies; batchind -S on a
socket or a pipe for the client's identity. Names resolve only through
the instance's /etc/hosts (a stray query stays on the loopback)."""

import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from attr_peer import AttrReader, encode_attrs, listen_unix  # noqa: E402
from mail_instance import BIN_DIR, clean_environment, free_port, wait_until  # noqa: E402
from mini_instance import MYHOSTNAME, MiniInstance  # noqa: E402

# 127.0.0.3's name resolves to another address only (host.conf keeps the
# files lookup to the first line that names it).
HOSTS = """127.0.0.1 localhost
::1 localhost6
127.0.0.9 forged.example.test
127.0.0.3 forged.example.test
127.0.0.4 trusted.example.test
"""

LINE_LIMIT = 2048  # line_length_limit's default

DATE = r"\w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4} \(\w+\)"


def ns(data):
    return b"%d:%s," % (len(data), data)


def packet(message, sender, recipients, outer=None):
    """One QMQP packet; outer replaces the true outer length."""
    body = ns(message) + ns(sender) + b"".join(ns(r) for r in recipients)
    return b"%d:%s," % (len(body) if outer is None else outer, body)


def read_reply(sock):
    """The reply netstring's content as text, or None when the server
    closed the connection without one."""
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    if not data:
        return None
    m = re.match(rb"(\d+):", data)
    if not m or len(data) != m.end() + int(m.group(1)) + 1 or not data.endswith(b","):
        raise AssertionError("not one netstring: %r" % data)
    return data[m.end():-1].decode()


class Client:
    """One QMQP connection from a loopback source address."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]

    def exchange(self, data, close_write=False):
        self.sock.sendall(data)
        if close_write:
            self.sock.shutdown(socket.SHUT_WR)
        return read_reply(self.sock)

    def close(self):
        self.sock.close()


def resolve_only_through_hosts(inst):
    inst.set_hosts(HOSTS)
    inst.bind_file("/etc/host.conf", "multi off\n")
    inst.bind_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")


def queued_id(reply):
    m = re.fullmatch(r"KOk: queued as (\w+)", reply or "")
    if m is None:
        raise AssertionError("not queued: %r" % reply)
    return m.group(1)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class BatchindCase(unittest.TestCase):

    def start(self, services=("cleanup", "rewrited"), **settings):
        self.port = free_port()
        cf = {"batchind_authorized_clients": "127.0.0.1", "batchind_error_delay": "0s"}
        cf.update(settings)
        self.inst = MiniInstance(self, services=services, main_cf=cf, master_cf=(
            "127.0.0.1:%d inet n - n - - batchind\n" % self.port))
        resolve_only_through_hosts(self.inst)
        self.inst.start()
        self.inst.require_log()
        return self.inst

    def client(self, source="127.0.0.1"):
        c = Client(self.port, source)
        self.addCleanup(c.close)
        return c

    def send(self, data, **kwargs):
        return self.client().exchange(data, **kwargs)

    def records(self, queue_id):
        return [(t, d) for _, t, _, d in self.inst.dump("incoming", queue_id)]

    def assert_no_queue_file(self, before=()):
        """Only the files of before stay in incoming: an abandoned file goes
        when the cleanup service sees the connection end."""
        wait_until(lambda: self.inst.queue_ids("incoming") == sorted(before),
                   what="no new file in incoming")


class Packets(BatchindCase):

    def test_packet_becomes_a_queue_file_in_order(self):
        inst = self.start()
        message = (b"From alice Mon Jan  1 00:00:00 2026\n>>From old\n\tindented\n"
                   b"Subject: lines\n\n" + b"x" * LINE_LIMIT + b"\n"
                   + b"y" * (2 * LINE_LIMIT + 5) + b"\nlast without newline")
        c = self.client()
        # The outer length is read, never compared with the content.
        reply = c.exchange(packet(message, b"alice@example.test", [b"bob@example.test"], outer=7))
        qid = queued_id(reply)
        inst.wait_for_log("%s: client=localhost[127.0.0.1]" % qid)
        inst.wait_for_log("%s: localhost[127.0.0.1]: Ok: queued as %s" % (qid, qid))
        records = self.records(qid)
        types = [t for t, _ in records]
        self.assertEqual(types[types.index("T") + 1:types.index("T") + 2], ["A"])  # create_time
        envelope = [r for r in records[:types.index("M")]
                    if r[0] in "SVAR" and not r[1].startswith("create_time=")]
        port = str(c.port)
        self.assertEqual(envelope, [
            ("S", "alice@example.test"),
            ("A", "log_client_name=localhost"), ("A", "log_client_address=127.0.0.1"),
            ("A", "log_client_port=" + port),
            ("A", "log_message_origin=localhost[127.0.0.1]"), ("A", "log_protocol_name=QMQP"),
            ("A", "client_name=localhost"), ("A", "client_address=127.0.0.1"),
            ("A", "client_port=" + port), ("A", "client_address_type=2"),
            ("A", "protocol_name=QMQP"),
            ("R", "bob@example.test")])
        self.assertLess(types.index("T"), types.index("S"))
        content = records[types.index("M") + 1:types.index("X")]
        self.assertEqual(content[:2], [
            ("N", "Received: from localhost (localhost [127.0.0.1])"),
            ("N", "\\x09by %s (Vantrel) with QMQP id %s" % (MYHOSTNAME, qid))])
        self.assertRegex(content[2][1], r"^\\x09for <bob@example\.test>; %s$" % DATE)
        self.assertEqual(content[3:14], [
            ("N", "X-Mailbox-Line: From alice Mon Jan  1 00:00:00 2026"),
            ("N", "X-Mailbox-Line: >>From old"),
            ("N", ""),
            ("N", "\\x09indented"),
            ("N", "Subject: lines"),
            ("N", ""),
            ("N", "x" * LINE_LIMIT),
            ("L", "y" * LINE_LIMIT), ("L", "y" * LINE_LIMIT), ("N", "y" * 5),
            ("L", "last without newline")])

    def test_received_forms_by_recipient_count(self):
        inst = self.start()
        for rcpts, by, last in [
                ([b"a b@example.test"], "\\x09by %s (Vantrel) with QMQP id {qid}" % MYHOSTNAME,
                 r'^\\x09for <"a b"@example\.test>; %s$' % DATE),
                ([b"bob@example.test", b"carol@example.test"],
                 "\\x09by %s (Vantrel) with QMQP" % MYHOSTNAME, r"^\\x09id {qid}; %s$" % DATE)]:
            with self.subTest(recipients=rcpts):
                qid = queued_id(self.send(packet(b"Subject: x\n\nbody\n", b"alice@example.test",
                                                 rcpts)))
                records = self.records(qid)
                received = records[[t for t, _ in records].index("M") + 1:][:3]
                self.assertEqual(received[0][1], "Received: from localhost (localhost [127.0.0.1])")
                self.assertEqual(received[1][1], by.format(qid=qid))
                self.assertRegex(received[2][1], last.replace("{qid}", qid))
                self.assertEqual([d for t, d in records if t == "R"],
                                 [r.decode() for r in rcpts])
        inst.stop()

    def test_verp_senders(self):
        inst = self.start()
        for sender, stored in [
                (b"u+@d.example-@[]", [("S", "u@d.example"), ("V", "+=")]),
                (b"list-owner=@lists.example-@[]", [("S", "list-owner@lists.example"),
                                                    ("V", "==")]),
                # Not the VERP form: stored unchanged.
                (b"u@d.example@[]", [("S", "u@d.example@[]")]),
                (b"u@d-@[]", [("S", "u@d-@[]")])]:
            with self.subTest(sender=sender):
                qid = queued_id(self.send(packet(b"body\n", sender, [b"bob@example.test"])))
                self.assertEqual([r for r in self.records(qid) if r[0] in "SV"], stored)
        before = inst.queue_ids("incoming")
        reply = self.send(packet(b"body\n", b"u!@d.example-@[]", [b"bob@example.test"]))
        self.assertEqual(reply, 'DError: Invalid VERP delimiters: "!=". '
                                'Need two characters from "-=+"')
        inst.wait_for_log(re.compile(r"^warning: \w+: localhost\[127\.0\.0\.1\]: Error: Invalid VERP"))
        self.assert_no_queue_file(before)

    def test_no_recipients(self):
        self.start()
        self.assertEqual(self.send(packet(b"body\n", b"alice@example.test", [])),
                         "DError: no recipients specified")
        self.assert_no_queue_file()

    def test_broken_packets_are_refused_and_logged(self):
        inst = self.start(message_size_limit="1000")
        # The client's bytes up to where the server gives up: more would
        # stay unread, and the close would reset the connection before
        # the client reads the reply.
        head = b"9999:" + ns(b"body\n")
        for data, text in [
                (b"9999:1001:", "netstring length exceeds storage limit while receiving message content"),
                (head + b"%d:" % (LINE_LIMIT + 1),
                 "netstring length exceeds storage limit while receiving sender address"),
                (head + ns(b"alice@example.test") + b"%d:" % (LINE_LIMIT + 1),
                 "netstring length exceeds storage limit while receiving recipient address"),
                (b"x", "netstring format error while receiving QMQP packet header"),
                (b"20:5:body\n;", "netstring format error while receiving message content")]:
            with self.subTest(text=text):
                self.assertEqual(self.send(data), "D" + text)
                inst.wait_for_log(re.compile(r"^\w+: localhost\[127\.0\.0\.1\]: %s$" % re.escape(text)))
                self.assert_no_queue_file()
        # The exact limit still fits.
        queued_id(self.send(packet(b"x" * 1000, b"alice@example.test", [b"bob@example.test"])))

    def test_lost_client_gets_no_reply_and_leaves_no_file(self):
        inst = self.start()
        data = packet(b"Subject: cut\n\n" + b"z" * 500, b"alice@example.test",
                      [b"bob@example.test"])
        self.assertIsNone(self.send(data[:100], close_write=True))
        inst.wait_for_log(re.compile(r"^\w+: localhost\[127\.0\.0\.1\]: "
                                     r"lost connection while receiving message content$"))
        inst.wait_for_log("disconnect from localhost[127.0.0.1]")
        self.assert_no_queue_file()
        self.assertFalse([t for t in inst.log_texts() if t.startswith("warning:")])

    def test_silent_client_times_out(self):
        inst = self.start(batchind_timeout="1s")
        self.assertIsNone(self.client().exchange(b""))
        inst.wait_for_log(re.compile(r"^\w+: localhost\[127\.0\.0\.1\]: "
                                     r"read/write timeout while receiving QMQP packet header$"))
        self.assert_no_queue_file()


class Authorization(BatchindCase):

    def test_unlisted_client_is_refused_after_the_delay(self):
        inst = self.start(batchind_authorized_clients="", batchind_error_delay="1s")
        started = time.monotonic()
        # The refusal comes before the packet is read.
        reply = self.send(b"")
        self.assertGreaterEqual(time.monotonic() - started, 1.0)
        self.assertEqual(reply, "DError: localhost[127.0.0.1] is not authorized to use this service")
        inst.wait_for_log("disconnect from localhost[127.0.0.1]")
        self.assertFalse([t for t in inst.log_texts() if "not authorized" in t])
        self.assertEqual(inst.queue_ids("incoming"), [])

    def test_list_that_cannot_be_read(self):
        self.start(batchind_authorized_clients="fail:clients")
        self.assertEqual(self.send(b""), "ZError: server configuration error")

    def test_names_count_only_when_the_forward_lookup_confirms_them(self):
        inst = self.start(batchind_authorized_clients="trusted.example.test forged.example.test")
        data = packet(b"body\n", b"alice@example.test", [b"bob@example.test"])
        qid = queued_id(self.client("127.0.0.4").exchange(data))
        self.assertIn(("A", "client_name=trusted.example.test"), self.records(qid))
        self.assertEqual(self.client("127.0.0.3").exchange(b""),
                         "DError: unknown[127.0.0.3] is not authorized to use this service")
        inst.wait_for_log("warning: hostname forged.example.test does not resolve to address "
                          "127.0.0.3")


class ScriptedCleanup:
    """public/cleanup played by the test: announces a queue id, reads the
    flags and the records up to the end record, then answers with the
    status and reason set in `answer` (None: closes without a reply)."""

    def __init__(self, inst):
        self.answer = (0, "")
        self.flags = []
        self.sock = listen_unix(inst.path("public", "cleanup"), 5, self._serve_in_thread)
        inst.test.addCleanup(self.sock.close)

    def _serve_in_thread(self, conn):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.sendall(encode_attrs(("queue_id", "SCRIPTED1")))
            reader = AttrReader(conn)
            self.flags.append(int(reader.read()["flags"]))
            data = reader.data
            while not self._has_end_record(data):
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            if self.answer is not None:
                conn.sendall(encode_attrs(("status", self.answer[0]), ("reason", self.answer[1])))

    @staticmethod
    def _has_end_record(data):
        pos = 0
        while pos < len(data):
            rtype, length, shift = data[pos], 0, 0
            pos += 1
            while True:
                if pos >= len(data):
                    return False
                byte = data[pos]
                pos += 1
                length |= (byte & 0x7f) << shift
                shift += 7
                if not byte & 0x80:
                    break
            pos += length
            if rtype == ord("E") and pos <= len(data):
                return True
        return False


class StatusReplies(BatchindCase):

    def exchange_with(self, peer, answer):
        peer.answer = answer
        return self.send(packet(b"body\n", b"alice@example.test", [b"bob@example.test"]))

    def test_cleanup_status_table(self):
        inst = self.start(services=())
        peer = ScriptedCleanup(inst)
        for answer, reply in [
                ((0, ""), "KOk: queued as SCRIPTED1"),
                ((0x100, "4.3.0 try later"), "ZError: 4.3.0 try later"),
                ((0x01, ""), "ZError: internal error 1"),
                ((0x02, ""), "ZError: queue file write error"),
                ((0x04, ""), "DError: message too large"),
                ((0x10, ""), "DError: too many hops"),
                ((0x40, ""), "DError: no recipients specified"),
                ((0x08, "4.7.1 not now"), "ZError: 4.7.1 not now"),
                ((0x08, "5.7.1 go away"), "DError: 5.7.1 go away"),
                ((0x80, ""), "ZError: internal error 128"),
                ((0x04 | 0x100, "4.3.0 later"), "ZError: 4.3.0 later"),
                (None, "ZError: queue file write error")]:
            with self.subTest(answer=answer):
                self.assertEqual(self.exchange_with(peer, answer), reply)
                if reply[0] != "K":
                    inst.wait_for_log("warning: SCRIPTED1: localhost[127.0.0.1]: " + reply[1:])
        self.assertEqual(set(peer.flags), {0x72})

    def test_soft_bounce_and_override_options(self):
        inst = self.start(services=(), soft_bounce="yes",
                          receive_override_options="no_header_body_checks, no_milters")
        peer = ScriptedCleanup(inst)
        for answer, reply in [((0x04, ""), "ZError: message too large"),
                              ((0x08, "5.7.1 go away"), "ZError: 5.7.1 go away"),
                              ((0, ""), "KOk: queued as SCRIPTED1")]:
            with self.subTest(answer=answer):
                self.assertEqual(self.exchange_with(peer, answer), reply)
        self.assertEqual(set(peer.flags), {0x30})
        self.assertEqual(self.send(packet(b"body\n", b"u!@d.example-@[]", [b"b@example.test"]))[0],
                         "Z")
        inst.stop()


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class StandAloneIdentity(unittest.TestCase):
    """batchind -S serves the connection on its standard input."""

    def setUp(self):
        self.inst = MiniInstance(self, main_cf={
            "inet_protocols": "all", "batchind_client_port_logging": "yes",
            "batchind_authorized_clients": "127.0.0.1 [::1]"})
        resolve_only_through_hosts(self.inst)
        self.inst.start()
        self.inst.require_log()
        self.env = dict(clean_environment(), MAIL_CONFIG=self.inst.config_dir)

    def run_batchind(self, args, stdin, stdout, in_namespace=True):
        argv = [os.path.abspath(os.path.join(BIN_DIR, "batchind")), "-V", "-S"] + list(args)
        if in_namespace:
            argv = self.inst.namespace_command(argv)
        return subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                env=self.env)

    def serve_socket(self, family, listen_addr, connect_addr, args=("-u",), in_namespace=True):
        """batchind on an accepted connection; returns (client socket,
        process)."""
        lsock = socket.socket(family, socket.SOCK_STREAM)
        self.addCleanup(lsock.close)
        if family == socket.AF_INET6:
            lsock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        lsock.bind((listen_addr, 0))
        lsock.listen(1)
        client = socket.create_connection((connect_addr, lsock.getsockname()[1]), timeout=30)
        self.addCleanup(client.close)
        conn, _ = lsock.accept()
        with conn:
            proc = self.run_batchind(args, conn.fileno(), conn.fileno(), in_namespace)
        return client, proc

    def queued_client_attrs(self, reply):
        records = self.inst.dump("incoming", queued_id(reply))
        received = [d for _, t, _, d in records if t == "N" and d.startswith("Received:")]
        attrs = dict(d.split("=", 1) for _, t, _, d in records if t == "A")
        return received[0], {k: v for k, v in attrs.items()
                             if k.startswith(("client_", "log_client", "log_message"))}

    def test_socket_clients(self):
        data = packet(b"body\n", b"alice@example.test", [b"bob@example.test"])
        for what, family, listen_addr, connect_addr, name, addr, rfc, af in [
                ("v4-mapped", socket.AF_INET6, "::ffff:127.0.0.1", "127.0.0.1",
                 "localhost", "127.0.0.1", "127.0.0.1", 2),
                ("IPv6", socket.AF_INET6, "::1", "::1", "localhost6", "::1", "IPv6:::1", 10)]:
            with self.subTest(what):
                client, proc = self.serve_socket(family, listen_addr, connect_addr)
                port = str(client.getsockname()[1])
                client.sendall(data)
                reply = read_reply(client)
                _, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 0, err)
                received, attrs = self.queued_client_attrs(reply)
                self.assertEqual(received, "Received: from %s (%s [%s])" % (name, name, rfc))
                namaddr = "%s[%s]:%s" % (name, addr, port)
                self.assertEqual(attrs, {
                    "log_client_name": name, "log_client_address": rfc, "log_client_port": port,
                    "log_message_origin": namaddr, "client_name": name, "client_address": addr,
                    "client_port": port, "client_address_type": str(af)})
                self.inst.wait_for_log("connect from " + namaddr)

    def test_pipe_client_is_the_local_host(self):
        r, w = os.pipe()
        proc = self.run_batchind(["-u"], r, subprocess.PIPE)
        os.close(r)
        os.write(w, packet(b"body\n", b"alice@example.test", [b"bob@example.test"]))
        os.close(w)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        _, attrs = self.queued_client_attrs(read_reply_bytes(out))
        self.assertEqual(attrs["log_message_origin"], "localhost[127.0.0.1]:0")
        self.assertEqual((attrs["client_port"], attrs["client_address_type"]), ("0", "0"))
        self.inst.wait_for_log("connect from localhost[127.0.0.1]:0")

    def test_start_up_refusals(self):
        for what, args, texts in [
                ("run as root", [], ["error: incorrect QMQP server privileges: uid=0 euid=0",
                                     "fatal: the Vantrel QMQP server must run with "
                                     "$mail_owner privileges"]),
                ("family not enabled", ["-u", "-o", "inet_protocols=ipv6"],
                 ['fatal: cannot handle socket type AF_INET with "inet_protocols = ipv6"']),
                ("extra argument", ["-u", "extra"],
                 ["fatal: unexpected command-line argument: extra"])]:
            with self.subTest(what):
                client, proc = self.serve_socket(socket.AF_INET, "127.0.0.1", "127.0.0.1",
                                                 args=args, in_namespace=False)
                _, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 1, err)
                for text in texts:
                    self.assertIn(text, err.decode())
                self.assertIsNone(read_reply(client))


def read_reply_bytes(data):
    m = re.fullmatch(rb"(\d+):(.*),", data, re.S)
    if m is None or int(m.group(1)) != len(m.group(2)):
        raise AssertionError("not one netstring: %r" % data)
    return m.group(2).decode()


if __name__ == "__main__":
    unittest.main()
