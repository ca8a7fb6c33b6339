"""The mail filter client against a raw peer that sends what no filter
library would: bad lengths, early ends of input in every part of a
packet, odd versions and masks, silence. Each must cost the event its
default reply, with the exact warning, while the driver lives on and its
descriptors stay as they were. Also the default actions after a filter
that is down or sends a malformed reply code."""

import os
import struct
import tempfile
import unittest

from milter_fixture import RawMilterPeer, content_file, run_driver, strings, u32

TEMPFAIL = "451 4.7.1 Service unavailable - try again later"
CONF_PROBLEM = "451 4.3.5 Server configuration problem - try again later"

SESSION = [
    "fds",
    "connect client.example 192.0.2.1 1234 4",
    "helo helo.example",
    "mail <s@example.com>",
    "rcpt <r@example.com>",
    "message content.rec",
    "fds",
]


def packet(letter, data=b""):
    body = letter.encode() + data
    return struct.pack("!I", len(body)) + body


def scripted(at, answer, version=6, actions=0x1ff, options=0, extra=b"", close=True):
    """A handler: negotiation, SMFIR_CONTINUE to every event, and at the
    event letter `at` the raw bytes `answer` (then end of input when
    close, else silence until the client goes)."""
    def handler(session):
        session.negotiate(version, actions, options, extra)
        while True:
            cmd, _ = session.recv()
            if cmd == at:
                session.send_raw(answer)
                if close:
                    return
                continue
            if cmd in "CHMRTLNBEU":
                session.send("c")
            elif cmd == "Q":
                return
    return handler


def silent(at):
    def handler(session):
        session.negotiate()
        while True:
            cmd, _ = session.recv()
            if cmd == at:
                session.recv()  # waits until the client gives up
            if cmd in "CHMRTLNBEU":
                session.send("c")
    return handler


class RawPeerCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="milter-raw-")
        self.dir = self.tmp.name
        content_file(os.path.join(self.dir, "content.rec"),
                     ["Received: by us", "Subject: hello"], ["body"])
        self.cwd = os.getcwd()
        os.chdir(self.dir)

    def tearDown(self):
        os.chdir(self.cwd)
        self.tmp.cleanup()

    def drive(self, endpoint, script=SESSION, options=()):
        r = run_driver(self.dir, [endpoint], script, options, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        replies = {l.split(":")[0]: l.split(": ", 1)[1] for l in lines if ": " in l}
        fds = [l for l in lines if l.startswith("fds ")]
        return replies, fds, r.stderr


class RawPeerTest(RawPeerCase):
    def test_broken_packets(self):
        header_and_string = packet("h", strings("X-A", "1"))
        # (name, handler, event whose reply fails, warning text, driver options)
        cases = [
            ("length 0", scripted("C", u32(0)), "connect", "bad packet length: 0", []),
            ("length 0x40000000", scripted("C", u32(0x40000000)), "connect",
             "unreasonable packet length: 1073741824 > 1073741823", []),
            ("over message_size_limit", scripted("C", u32(2000) + b"c"), "connect",
             "unreasonable packet length: 2000 > 1000", ["-l", "1000"]),
            ("eof in length", scripted("C", b"\0\0"), "connect",
             "can't read SMFIC_CONNECT reply packet header", []),
            ("body line over message_size_limit",
             scripted("E", packet("b", b"a" * 600) + packet("b", b"a" * 600), close=False),
             "message", "unreasonable packet length: 1200 > 1000", ["-l", "1000"]),
            ("eof before command", scripted("C", u32(1)), "connect",
             "EOF while reading command code", []),
            ("short for network long", scripted("E", packet("i", b"\0\0")), "message",
             "input packet too short for network long", []),
            ("eof in network long", scripted("E", u32(9) + b"i\0\0"), "message",
             "EOF while reading network long", []),
            ("eof in string", scripted("E", u32(20) + b"hX-A"), "message",
             "EOF while reading string", []),
            ("no NUL", scripted("E", packet("h", b"X-A")), "message",
             "missing string null termimator", []),
            ("eof in data", scripted("E", u32(100) + b"bshort"), "message",
             "EOF while reading data", []),
            ("left-over data", scripted("E", packet("h", strings("X-A", "1") + b"zz")), "message",
             "left-over data 2 bytes", []),
            ("data after continue", scripted("C", packet("c", b"xx")), "connect",
             "reply SMFIR_CONTINUE was followed by 2 data bytes", []),
            ("unknown reply", scripted("C", packet("Z")), "connect",
             "unexpected filter response 0x5a after event SMFIC_CONNECT", []),
            ("edit before end of body", scripted("R", header_and_string), "rcpt",
             "unexpected filter response SMFIR_ADDHEADER after event SMFIC_RCPT", []),
            ("silence", silent("H"), "helo",
             "can't read SMFIC_HELO reply packet header: Connection timed out", ["-c", "1"]),
            ("version 7", scripted("", b"", version=7), "connect",
             "protocol version 7 conflict with MTA protocol version 6", []),
            ("version 1", scripted("", b"", version=1), "connect",
             "unexpected protocol version 1", []),
            ("actions 0x200", scripted("", b"", actions=0x200), "connect",
             "request mask 0x200 conflict with MTA request mask 0x1ff", []),
        ]
        for name, handler, event, warning, options in cases:
            with self.subTest(case=name):
                with RawMilterPeer(self.dir, handler) as peer:
                    replies, fds, err = self.drive(peer.endpoint, options=options)
                self.assertEqual(replies[event], "reply " + TEMPFAIL, err)
                self.assertIn("warning: ", err)
                self.assertIn(warning, err)
                self.assertEqual(fds[0], fds[1])
                self.assertEqual(peer.errors, [])

    def test_unknown_macro_stage_is_ignored(self):
        extra = u32(9) + strings("j") + u32(0) + strings("j")
        with RawMilterPeer(self.dir, scripted("", b"", extra=extra)) as peer:
            replies, _, err = self.drive(peer.endpoint, SESSION + ["disc"])
        self.assertEqual(replies["connect"], "continue")
        self.assertEqual(replies["message"], "continue")
        self.assertIn("ignoring unknown macro type 9", err)

    def test_no_header_reply_sends_headers_without_waiting(self):
        def handler(session):
            session.negotiate(options=0x80)
            while True:
                cmd, _ = session.recv()
                if cmd in "CHMRNBE":
                    session.send("c")
                elif cmd == "Q":
                    return
        with RawMilterPeer(self.dir, handler) as peer:
            replies, _, err = self.drive(peer.endpoint, SESSION + ["disc"],
                                         ["-p", "6 no_header_reply", "-c", "2", "-m", "2"])
        self.assertEqual(replies["message"], "continue", err)
        self.assertIn("L", [c for c, _ in peer.sessions[0].received])

    def test_version_two_filter_gets_no_unknown_or_data(self):
        script = SESSION[:3] + ["unknown XYZZY"] + SESSION[3:5] + ["data"] + SESSION[5:]
        with RawMilterPeer(self.dir, scripted("", b"", version=2)) as peer:
            replies, _, err = self.drive(peer.endpoint, script + ["disc"])
        self.assertEqual(replies["message"], "continue", err)
        sent = [c for c, _ in peer.sessions[0].received]
        self.assertNotIn("U", sent)
        self.assertNotIn("T", sent)


class DefaultActionTest(RawPeerCase):
    def test_default_action_table(self):
        # default action -> (reply after a communication error, after a
        # configuration error)
        table = {
            "accept": ("continue", "continue"),
            "reject": ("reply 550 5.5.0 Service unavailable", "reply " + CONF_PROBLEM),
            "tempfail": ("reply " + TEMPFAIL, "reply " + CONF_PROBLEM),
            "quarantine": ("reply H", "reply H"),
            "bogus": ("reply " + CONF_PROBLEM, "reply " + CONF_PROBLEM),
        }
        malformed = scripted("R", packet("y", strings("554 4.7.1 x")))
        for action, (after_comm, after_conf) in table.items():
            with self.subTest(action=action, failure="filter down"):
                endpoint = "unix:" + os.path.join(self.dir, "nobody.sock")
                replies, _, err = self.drive(endpoint, options=["-a", action])
                self.assertEqual(replies["connect"], after_comm)
                self.assertIn("connect to Milter service", err)
                self.assertEqual(replies["helo"], after_comm)
                # no second attempt in the session
                self.assertEqual(err.count("connect to Milter service"), 1)
                self.assertIn("milter8_helo_event: skip milter", err)
                if action == "bogus":
                    self.assertIn("unrecognized default action: bogus", err)
            with self.subTest(action=action, failure="malformed reply code"):
                with RawMilterPeer(self.dir, malformed) as peer:
                    replies, _, err = self.drive(peer.endpoint, options=["-a", action])
                self.assertEqual(replies["rcpt"], after_conf)
                self.assertIn("malformed reply: 554 4.7.1 x", err)
                self.assertEqual(replies["message"], after_conf)

    def test_configuration_errors_before_connecting(self):
        long_path = "unix:/" + "x" * 120
        cases = [
            ("unix", "Milter service needs transport:endpoint instead of \"unix\""),
            ("tcp:127.0.0.1:1", "invalid transport name: tcp in Milter service: tcp:127.0.0.1:1"),
            (long_path, "unix-domain name too long"),
            ("inet:bad_host!:25", "bad address bad_host!:25"),
        ]
        for endpoint, warning in cases:
            with self.subTest(endpoint=endpoint):
                replies, _, err = self.drive(endpoint)
                self.assertEqual(replies["connect"], "reply " + CONF_PROBLEM)
                self.assertIn(warning, err)
        for protocol, warning in [("5", "bad protocol information: 5"),
                                  ("6 4", "bad protocol information: 6 4"),
                                  ("no_header_reply", "no protocol version information")]:
            with self.subTest(protocol=protocol):
                replies, _, err = self.drive("unix:/nonexistent", options=["-p", protocol])
                self.assertEqual(replies["connect"], "reply " + CONF_PROBLEM)
                self.assertIn(warning, err)


if __name__ == "__main__":
    unittest.main()
