"""rewrited under the harness's master: rewriting and resolving through
the real clients (tests/tools/rewrite_driver) over several main.cf
variants, the transport table, and requests that end the connection."""

import os
import re
import socket
import subprocess
import time
import unittest

from mail_instance import TOOLS_DIR, MailInstance, clean_environment

DRIVER = os.path.abspath(os.path.join(TOOLS_DIR, "rewrite_driver"))
MASTER_CF = "rewrite unix - - n - - rewrited\n"

LOCAL, ALIAS, VIRTUAL, RELAY, DEFAULT = 0x100, 0x200, 0x400, 0x800, 0x1000
ROUTED, ERROR, FAIL = 0x2, 0x4, 0x8

TRANSPORT_TABLE = """\
user+ext@tdom.test one:
user@tdom.test two:
tdom.test three:
.parent.test dotted:
parent.test bare:
hop.test :[hophost]
err.test error
smtp.test smtp
"""

BASE_MAIN_CF = {
    "myhostname": "mx.example.com",
    "mydomain": "example.com",
    "myorigin": "origin.test",
    "mydestination": "$myhostname, localdom.test",
    "relay_domains": "$mydestination, relay.test",
    "virtual_alias_domains": "valias.test",
    "virtual_mailbox_domains": "vmbox.test",
    "relayhost": "[smart.test]",
    "recipient_delimiter": "+",
}


class RewritedTest(unittest.TestCase):
    def instance(self, main_cf=None, master_cf=MASTER_CF, tables=None):
        settings = dict(BASE_MAIN_CF)
        inst = MailInstance(self, master_cf=master_cf)
        for name, text in (tables or {}).items():
            inst._write_config(name, text)
            settings = {k: v.replace("@" + name, os.path.join(inst.config_dir, name))
                        if isinstance(v, str) else v for k, v in settings.items()}
        for k, v in (main_cf or {}).items():
            settings[k] = v.replace("@cfg", inst.config_dir) if isinstance(v, str) else v
        inst.write_main_cf(**settings)
        inst.start()
        self.inst = inst
        return inst

    def drive(self, lines):
        env = clean_environment()
        env["MAIL_CONFIG"] = self.inst.config_dir
        r = subprocess.run([DRIVER], input="".join("\t".join(l) + "\n" for l in lines),
                           capture_output=True, text=True, timeout=30, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split("\n")[:len(lines)]

    def rewrite(self, rule, addr):
        return self.drive([("rewrite", rule, addr)])[0]

    def resolve(self, addr, sender="", klass="resolve"):
        transport, nexthop, recipient, flags = self.drive([(klass, sender, addr)])[0].split("\t")
        return transport, nexthop, recipient, int(flags, 16)

    def check_rewrites(self, cases):
        got = self.drive([("rewrite", rule, addr) for rule, addr, _ in cases])
        self.assertEqual(got, [want for _, _, want in cases])

    def check_resolves(self, cases, klass="resolve"):
        for sender, addr, want in cases:
            with self.subTest(sender=sender, addr=addr):
                self.assertEqual(self.resolve(addr, sender, klass), want)


class RewriteTest(RewritedTest):
    def test_rewrite_rules(self):
        self.instance()
        self.check_rewrites([
            ("local", "u", "u@origin.test"),
            ("local", "u@h", "u@h.example.com"),
            ("local", "h!u", "u@h.example.com"),
            ("local", "a!b!u", "b!u@a.example.com"),
            ("local", "u%h.x", "u@h.x"),
            ("local", "@a,@b:u@c.x", "u@c.x"),
            ("local", "@", '""'),
            ("local", "u@h.", "u@h"),
            ("local", "u@h.x.", "u@h.x"),
            ("local", "u@[1.2.3.4]", "u@[1.2.3.4]"),
            ("local", "u@", "u@"),
            ("remote", "u", "u"),
            ("remote", "u@h", "u@h"),
        ])
        self.assertEqual(self.rewrite("local", ""), "")
        self.inst.wait_for_log("rewrite_addr: null address")

    def test_bang_and_percent_off(self):
        self.instance({"swap_bangpath": "no", "allow_percent_hack": "no",
                       "remote_header_rewrite_domain": "rem.test",
                       "virtual_alias_domains": None})
        self.check_rewrites([
            ("local", "h!u", "h!u@origin.test"),
            ("local", "u%h.x", "u%h.x@origin.test"),
            ("remote", "u", "u@rem.test"),
        ])
        # virtual_alias_maps defaults to "$virtual_maps", defined nowhere:
        # no virtual alias domain, and no complaint.
        self.assertEqual(self.resolve("u@valias.test")[3], DEFAULT)
        self.assertFalse([t for t in self.inst.log_texts() if "virtual_maps" in t])


class ResolveTest(RewritedTest):
    def regular(self):
        return self.instance({
            "transport_maps": "texthash:@cfg/transport",
            "relocated_maps": "texthash:@cfg/relocated",
            "sender_dependent_relayhost_maps": "texthash:@cfg/sndrelay",
            "address_verify_default_transport": "vsmtp",
            "address_verify_local_transport": "vlocal",
            "address_verify_relayhost": "[vhop]",
            "address_verify_transport_maps": "",
        }, tables={
            "transport": TRANSPORT_TABLE,
            "relocated": "moved@localdom.test new@elsewhere.test\n",
            "sndrelay": "dunno@sender.test DUNNO\nother@sender.test [viahop]\n",
        })

    def test_rebuilt_dbm_transport_table_restarts_the_service(self):
        inst = MailInstance(self, master_cf=MASTER_CF)
        source = os.path.join(inst.config_dir, "transport")
        table = "dbm:" + source

        def mapgen(text):
            with open(source, "w") as f:
                f.write(text)
            r = subprocess.run([os.path.join(inst.daemon_dir, "mapgen"), "-c", inst.config_dir,
                                table], capture_output=True, timeout=30, env=clean_environment())
            self.assertEqual(r.returncode, 0, r.stderr)

        mapgen("tdom.test first:\n")
        # Dated back, so that the rebuild changes the time stamp.
        for name in os.listdir(inst.config_dir):
            if name.startswith("transport"):
                os.utime(os.path.join(inst.config_dir, name), (time.time() - 10,) * 2)
        self.inst = inst
        settings = dict(BASE_MAIN_CF, transport_maps=table)
        inst.write_main_cf(**settings)
        inst.start()
        self.assertEqual(self.resolve("u@tdom.test")[0], "first")
        mapgen("tdom.test second:\n")
        inst.require_log()
        inst.wait_for_log(re.compile(r"^table %s\(.*\) has changed -- restarting$" %
                                     re.escape(table)), timeout=30)
        self.assertEqual(self.resolve("u@tdom.test")[0], "second")

    def test_classes_and_next_hops(self):
        self.regular()
        self.check_resolves([
            ("", "", ("local", "mx.example.com", "MAILER-DAEMON@mx.example.com", LOCAL)),
            ("", "u", ("local", "mx.example.com", "u@mx.example.com", LOCAL)),
            ("", "u@localdom.test", ("local", "mx.example.com", "u@localdom.test", LOCAL)),
            ("", "u@LocalDom.test.", ("local", "mx.example.com", "u@LocalDom.test", LOCAL)),
            ("", "u%remote.test@localdom.test",
             ("smtp", "[smart.test]", "u@remote.test", DEFAULT)),
            ("", "a@b.test@localdom.test", ("smtp", "[smart.test]", "a@b.test", DEFAULT)),
            ("", "u@1.2.3.4",
             ("CHANNEL NOT UPDATED", "NEXTHOP NOT UPDATED", "u@1.2.3.4", ERROR | DEFAULT)),
            ("", "u@valias.test",
             ("error", "5.1.1 User unknown in virtual alias table", "u@valias.test", ALIAS)),
            ("", "u@vmbox.test", ("virtual", "vmbox.test", "u@vmbox.test", VIRTUAL)),
            ("", "u@relay.test", ("relay", "[smart.test]", "u@relay.test", RELAY)),
            ("", "u@remote.test", ("smtp", "[smart.test]", "u@remote.test", DEFAULT)),
            ("dunno@sender.test", "u@remote.test",
             ("smtp", "remote.test", "u@remote.test", DEFAULT)),
            ("other@sender.test", "u@remote.test",
             ("smtp", "[viahop]", "u@remote.test", DEFAULT)),
            ("", "moved@localdom.test",
             ("error", "5.1.6 User has moved to new@elsewhere.test", "moved@localdom.test",
              LOCAL)),
            ("", "a!b@remote.test", ("smtp", "[smart.test]", "a!b@remote.test",
                                     ROUTED | DEFAULT)),
            ("", "-u@localdom.test", ("local", "mx.example.com", "-u@localdom.test",
                                      LOCAL | ERROR)),
        ])

    def test_verify_uses_the_verification_settings(self):
        self.regular()
        self.check_resolves([
            ("", "u@remote.test", ("vsmtp", "[vhop]", "u@remote.test", DEFAULT)),
            ("", "u@localdom.test", ("vlocal", "localdom.test", "u@localdom.test", LOCAL)),
            # No transport table for verification.
            ("", "u@err.test", ("vsmtp", "[vhop]", "u@err.test", DEFAULT)),
        ], klass="verify")

    def test_transport_table(self):
        self.regular()
        self.check_resolves([
            ("", "user+ext@tdom.test", ("one", "tdom.test", "user+ext@tdom.test", DEFAULT)),
            ("", "user+other@tdom.test", ("two", "tdom.test", "user+other@tdom.test", DEFAULT)),
            ("", "else@tdom.test", ("three", "tdom.test", "else@tdom.test", DEFAULT)),
            ("", "u@a.b.parent.test", ("dotted", "a.b.parent.test", "u@a.b.parent.test",
                                       DEFAULT)),
            ("", "u@hop.test", ("smtp", "[hophost]", "u@hop.test", DEFAULT)),
            ("", "u@err.test", ("error", "Address is undeliverable", "u@err.test", DEFAULT)),
            ("", "u@smtp.test", ("smtp", "smtp.test", "u@smtp.test", DEFAULT)),
            # Not in the alias class.
            ("", "u@valias.test",
             ("error", "5.1.1 User unknown in virtual alias table", "u@valias.test", ALIAS)),
        ])

    def test_other_settings(self):
        self.instance({
            "resolve_dequoted_address": "no",
            "resolve_numeric_domain": "yes",
            "allow_min_user": "yes",
            "default_transport": "smtp:[gw]",
            "show_user_unknown_table_name": "no",
            "transport_maps": "texthash:@cfg/transport",
            "parent_domain_matches_subdomains": "transport_maps",
        }, tables={"transport": TRANSPORT_TABLE})
        self.check_resolves([
            ("", "a@b.test@localdom.test",
             ("local", "mx.example.com", "a@b.test@localdom.test", LOCAL | ROUTED)),
            ("", "u@1.2.3.4", ("smtp", "[gw]", "u@[1.2.3.4]", DEFAULT)),
            ("", "u@remote.test", ("smtp", "[gw]", "u@remote.test", DEFAULT)),
            ("", "-u@localdom.test", ("local", "mx.example.com", "-u@localdom.test", LOCAL)),
            ("", "u@valias.test", ("error", "5.1.1 User unknown", "u@valias.test", ALIAS)),
            ("", "u@a.b.parent.test", ("bare", "a.b.parent.test", "u@a.b.parent.test",
                                       DEFAULT)),
        ])

    def test_failures_answered_with_fail(self):
        self.instance({"default_transport": ":x",
                       "transport_maps": "fail:transport"})
        self.inst.require_log()
        # The empty transport: answered at once, with the fail bit.
        self.assertEqual(self.resolve("u@remote.test")[3], DEFAULT | FAIL)
        self.inst.wait_for_log("parameter default_transport: null transport is not allowed")
        self.assertEqual(self.resolve("u@localdom.test")[3], LOCAL | FAIL)
        self.inst.wait_for_log("transport_maps lookup failure")


def nul_list(*pairs):
    return b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in pairs) + b"\0"


class RawClient:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(20)
        self.sock.connect(path)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        """The next attribute list as [(name, value)]; None at end of input."""
        fields = []
        while True:
            while b"\0" not in self.pending:
                try:
                    chunk = self.sock.recv(4096)
                except ConnectionResetError:  # closed with our request unread
                    return None
                if not chunk:
                    return None
                self.pending += chunk
            token, self.pending = self.pending.split(b"\0", 1)
            if fields and fields[-1][1] is None:
                fields[-1] = (fields[-1][0], token.decode())
            elif token == b"":
                return fields
            else:
                fields.append((token.decode(), None))

    def close(self):
        self.sock.close()


class RequestTest(RewritedTest):
    def client(self):
        c = RawClient(self.inst.path("private", "rewrite"))
        self.addCleanup(c.close)
        return c

    def test_bad_requests_disconnect_without_reply(self):
        self.instance()
        self.inst.require_log()
        cases = [
            (nul_list(("rule", "local"), ("address", "u")), None),
            (nul_list(("request", "REWRITE"), ("rule", "local"), ("address", "u")),
             "bad command REWRITE"),
            (nul_list(("request", "x" * 40)), "bad command " + "x" * 30),
            (nul_list(("request", "rewrite"), ("rule", "bogus"), ("address", "u")),
             "unknown context: bogus"),
            (nul_list(("request", "rewrite"), ("rule", "local"), ("address", "u"),
                      ("extra", "1")), None),
            (nul_list(("request", "resolve"), ("sender", ""), ("address", "u"),
                      ("extra", "1")), None),
            (nul_list(("request", "rewrite"), ("rule", "local")), None),
        ]
        for request, logged in cases:
            with self.subTest(request=request):
                c = self.client()
                c.send(request)
                self.assertIsNone(c.reply())
                if logged:
                    self.inst.wait_for_log(logged)
        self.assertFalse(any("bad command " + "x" * 31 in t for t in self.inst.log_texts()))

    def test_pipelined_requests_answered_in_order(self):
        self.instance()
        c = self.client()
        c.send(nul_list(("request", "rewrite"), ("rule", "local"), ("address", "a"))
               + nul_list(("request", "resolve"), ("sender", ""), ("address", "b@remote.test"))
               + nul_list(("request", "rewrite"), ("rule", "local"), ("address", "c@h")))
        self.assertEqual(c.reply(), [("flags", "0"), ("address", "a@origin.test")])
        self.assertEqual(c.reply(), [("flags", "0"), ("transport", "smtp"),
                                     ("nexthop", "[smart.test]"),
                                     ("recipient", "b@remote.test"),
                                     ("flags", str(DEFAULT))])
        self.assertEqual(c.reply(), [("flags", "0"), ("address", "c@h.example.com")])

    def test_left_over_argument_fatal_at_first_request(self):
        self.instance(master_cf="rewrite unix - - n - - rewrited extra\n")
        self.inst.require_log()
        c = self.client()
        c.send(nul_list(("request", "rewrite"), ("rule", "local"), ("address", "u")))
        self.assertIsNone(c.reply())
        self.inst.wait_for_log("fatal: unexpected command-line argument: extra")


if __name__ == "__main__":
    unittest.main()
