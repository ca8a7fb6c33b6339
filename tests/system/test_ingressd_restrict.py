"""The SMTP server's restrictions with cleanup and rewrited (mini
instance): relay attempts from a client outside mynetworks, the engine's
stages, postponed decisions and warnings, access tables and their actions,
status codes that follow the rejected address's role, and the header
rewrite context. Clients connect from addresses of 127.0.0.0/8."""

import os
import re
import socket
import time
import unittest

from mail_instance import free_port
from mini_instance import MiniInstance
from raw_client import RawClient

HOST = "mx.example.test"
RELAY_DENIED = "554 5.7.1 <%s>: Relay access denied"
BAD_SYNTAX = "501 5.1.3 Bad recipient address syntax"

# RCPT TO arguments that must never be relayed for an outside client, and
# the reply each gets: the relay denial names the address in its internal
# form; a malformed address gets the syntax error.
RELAY_TRICKS = [
    ("<user@evil.example>", RELAY_DENIED % "user@evil.example"),
    ("<User@EVIL.Example>", RELAY_DENIED % "User@EVIL.Example"),
    ("<user@evil.example.>", RELAY_DENIED % "user@evil.example."),
    ("<user@evil.example..>", BAD_SYNTAX),
    ("<user%evil.example@" + HOST + ">", RELAY_DENIED % ("user%evil.example@" + HOST)),
    ("<user%evil.example@[127.0.0.1]>", RELAY_DENIED % "user%evil.example@[127.0.0.1]"),
    ("<evil.example!user@" + HOST + ">", RELAY_DENIED % ("evil.example!user@" + HOST)),
    ("<evil.example!user>", RELAY_DENIED % "evil.example!user"),
    ("<@" + HOST + ":user@evil.example>", RELAY_DENIED % "user@evil.example"),
    ("<@" + HOST + ",@hop.example:user@evil.example>", RELAY_DENIED % "user@evil.example"),
    ('<"user@evil.example"@' + HOST + ">", RELAY_DENIED % ("user@evil.example@" + HOST)),
    ('<"user%evil.example"@' + HOST + ">", RELAY_DENIED % ("user%evil.example@" + HOST)),
    ('<"evil.example!user"@' + HOST + ">", RELAY_DENIED % ("evil.example!user@" + HOST)),
    ("<user\\@evil.example@" + HOST + ">", RELAY_DENIED % ("user@evil.example@" + HOST)),
    ("<user@evil.example@" + HOST + ">", RELAY_DENIED % ("user@evil.example@" + HOST)),
    ("<user@" + HOST + "@evil.example>", RELAY_DENIED % ("user@" + HOST + "@evil.example")),
    ("<user@[192.0.2.1]>", RELAY_DENIED % "user@[192.0.2.1]"),
    ("<user@[IPv6:::ffff:192.0.2.1]>", RELAY_DENIED % "user@[IPv6:::ffff:192.0.2.1]"),
    ("<user@[127.1]>", BAD_SYNTAX),
    ("<user@[2130706433]>", BAD_SYNTAX),
    ("<user@127.0.0.1>", BAD_SYNTAX),
    ("<user@localhost.evil.example>", RELAY_DENIED % "user@localhost.evil.example"),
    ("<postmaster@evil.example>", RELAY_DENIED % "postmaster@evil.example"),
    ("<user@evil.example (comment)>", RELAY_DENIED % "user@evil.example"),
    ("user@evil.example", RELAY_DENIED % "user@evil.example"),
    ("<user@" + HOST + ".evil.example>", RELAY_DENIED % ("user@" + HOST + ".evil.example")),
]


class Client(RawClient):
    """A line client from a chosen source address; replies are their last
    line."""

    def __init__(self, port, source="127.0.0.1"):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(20)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        super().__init__(None, sock=sock)
        self.greeting = super().reply()

    def reply(self):
        return super().reply()[-1]

    def cmd(self, text):
        self.send(text + "\r\n")
        return self.reply()


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class RestrictCase(unittest.TestCase):

    def start(self, tables=None, **settings):
        """An instance; tables maps a file name to its text, and "$name"
        in a setting becomes that file's path."""
        self.port = free_port()
        # Every refused RCPT counts an error; the battery makes many.
        cf = {"myhostname": HOST, "ingressd_peername_lookup": "no",
              "ingressd_soft_error_limit": "100", "ingressd_hard_error_limit": "100"}
        self.inst = MiniInstance(self, main_cf=cf, master_cf=(
            "127.0.0.1:%d inet n - n - - ingressd\n" % self.port))
        for name, text in (tables or {}).items():
            self.inst._write_config(name, text)
        for key, value in settings.items():
            for name in tables or {}:
                value = value.replace("$" + name, os.path.join(self.inst.config_dir, name))
            settings[key] = value
        self.inst.write_main_cf(**settings)
        self.inst.start()
        return self.inst

    def client(self, source="127.0.0.1"):
        c = Client(self.port, source)
        self.addCleanup(c.close)
        return c

    def log(self, text):
        self.inst.require_log()
        self.inst.wait_for_log(text)


class RelayBattery(RestrictCase):

    def test_outside_client_cannot_relay(self):
        for style in ("subnet", "host"):
            with self.subTest(mynetworks_style=style):
                inst = self.start(mynetworks="127.0.0.1/32", mynetworks_style=style)
                c = self.client("127.0.0.2")
                c.cmd("EHLO outside.example")
                self.assertEqual(c.cmd("MAIL FROM:<a@outside.example>"), "250 2.1.0 Ok")
                for argument, expected in RELAY_TRICKS:
                    with self.subTest(rcpt=argument):
                        self.assertEqual(c.cmd("RCPT TO:" + argument), expected)
                        if expected != BAD_SYNTAX:
                            shown = re.match(r"554 5\.7\.1 <(.*)>", expected).group(1)
                            self.log("NOQUEUE: reject: RCPT from unknown[127.0.0.2]: %s; "
                                     "from=<a@outside.example> to=<%s> proto=ESMTP "
                                     "helo=<outside.example>" % (expected, shown))
                self.assertEqual(c.cmd("DATA"), "554 5.5.1 Error: no valid recipients")
                self.assertEqual(inst.queue_ids("incoming"), [])
                inst.stop()

    def test_mynetworks_client_may_relay(self):
        self.start(mynetworks="127.0.0.1/32")
        c = self.client("127.0.0.1")
        c.cmd("EHLO inside.example")
        self.assertEqual(c.cmd("MAIL FROM:<a@inside.example>"), "250 2.1.0 Ok")
        for argument, expected in RELAY_TRICKS:
            with self.subTest(rcpt=argument):
                self.assertEqual(c.cmd("RCPT TO:" + argument),
                                 BAD_SYNTAX if expected == BAD_SYNTAX else "250 2.1.5 Ok")


if __name__ == "__main__":
    unittest.main()
