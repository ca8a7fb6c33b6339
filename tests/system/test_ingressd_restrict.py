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

from dns_peer import DnsPeer
from mail_instance import free_port
from mini_instance import MiniInstance
from smtp_client import RawClient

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
        # Every refused RCPT counts an error; the battery makes many. No
        # postmaster notices: the queue holds only what clients sent.
        cf = {"myhostname": HOST, "ingressd_peername_lookup": "no", "notify_classes": "",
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



    def run_case(self, settings, tables, steps, logs=(), source="127.0.0.1"):
        inst = self.start(tables, **settings)
        c = self.client_conn = self.client(source)
        for command, expected in steps:
            with self.subTest(command=command):
                c.send(command if command.endswith("\r\n") else command + "\r\n")
                reply = c.reply()
                if isinstance(expected, re.Pattern):
                    self.assertRegex(reply, expected)
                else:
                    self.assertEqual(reply, expected)
        for line in logs:
            self.log(line)
        return inst

    def cases(self, cases, queued=False):
        """Each case: name, settings, tables, the session's steps, and log
        lines that must appear."""
        for name, settings, tables, steps, logs in cases:
            with self.subTest(case=name):
                inst = self.run_case(settings, tables, steps, logs)
                if not queued:
                    # An unfinished message's file goes when its session does.
                    self.client_conn.close()
                    deadline = time.monotonic() + 10
                    while inst.queue_ids("incoming"):
                        self.assertLess(time.monotonic(), deadline, "a message was queued")
                        time.sleep(0.05)
                inst.stop()


class RelayBattery(RestrictCase):

    def test_outside_client_cannot_relay(self):
        # The host style alone trusts only this host's own addresses.
        for trusted in ({"mynetworks": "127.0.0.1/32"}, {"mynetworks_style": "host"}):
            with self.subTest(**trusted):
                inst = self.start(**trusted)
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


# The steps of one session: (command, expected last reply line). "DATA"
# is followed by a step whose command is the message text.
MAIL = [("EHLO c.test", "250 DSN"), ("MAIL FROM:<a@x.test>", "250 2.1.0 Ok")]
MESSAGE = "Subject: s\r\n\r\nbody\r\n.\r\n"
QUEUED = re.compile(r"250 2\.0\.0 Ok: queued as (\S+)$")
TEXTHASH_T = "texthash:$t"
ACCESS_DENIED = "554 5.7.1 <%s>: %s rejected: Access denied"


class Engine(RestrictCase):
    """The engine's stages and decisions."""

    def test_stages_and_postponed_decisions(self):
        local = "b@" + HOST
        self.cases([
            ("postmaster bypass", {"ingressd_recipient_restrictions": "reject"}, None,
             MAIL + [("RCPT TO:<PostMaster>", "250 2.1.5 Ok"),
                     ("RCPT TO:<%s>" % local,
                      ACCESS_DENIED % (local, "Recipient address"))], []),
            ("warn_if_reject, also before a class",
             {"ingressd_restriction_classes": "strict", "strict": "permit_inet_interfaces reject",
              "ingressd_recipient_restrictions":
              "warn_if_reject reject warn_if_reject strict permit_mynetworks "
              "reject_unauth_destination"}, None,
             MAIL + [("RCPT TO:<%s>" % local, "250 2.1.5 Ok")],
             ["NOQUEUE: reject_warning: RCPT from unknown[127.0.0.1]: " +
              ACCESS_DENIED % (local, "Recipient address")]),
            ("client defer_if_permit re-armed at every RCPT",
             {"ingressd_client_restrictions": "defer_if_permit"}, None,
             MAIL + [("RCPT TO:<%s>" % local, "450 4.7.0 <unknown[127.0.0.1]>: Client host "
                      "rejected: defer_if_permit requested")] * 2, []),
            ("defer_if_reject turns a later reject of its stage into 450",
             {"ingressd_sender_restrictions": "defer_if_reject",
              "ingressd_recipient_restrictions": "defer_if_reject, reject"}, None,
             MAIL + [("RCPT TO:<%s>" % local, "450 4.7.0 <%s>: Recipient address rejected: "
                      "defer_if_reject requested" % local)], []),
            ("a recipient's defer_if_permit ends with its RCPT",
             {"ingressd_recipient_restrictions": "check_recipient_access texthash:$t, "
              "permit_mynetworks, reject"}, {"t": "%s defer_if_permit\n" % local},
             MAIL + [("RCPT TO:<%s>" % local, "450 4.7.1 Service unavailable"),
                     ("RCPT TO:<c@%s>" % HOST, "250 2.1.5 Ok")], []),
            ("550 with 4.7.1 and a 3xx code",
             {"reject_code": "350", "ingressd_recipient_restrictions":
              "check_recipient_access texthash:$t, reject"}, {"t": "%s 550 4.7.1 no\n" % local},
             MAIL + [("RCPT TO:<%s>" % local,
                      "550 5.7.1 <%s>: Recipient address rejected: no" % local),
                     ("RCPT TO:<c@%s>" % HOST, "450 4.7.1 Service unavailable")],
             ["warning: SMTP reply code configuration error: 350 5.7.1 <c@%s>" % HOST]),
            ("a self-naming class",
             {"ingressd_restriction_classes": "loop", "loop": "loop",
              "ingressd_recipient_restrictions": "loop, reject_unauth_destination"}, None,
             MAIL + [("RCPT TO:<%s>" % local, "451 4.3.5 Server configuration error")],
             ["warning: restriction class loop causes unreasonable recursion"]),
            ("a bare table in the DATA list",
             {"ingressd_data_restrictions": "texthash:$t"}, {"t": "x OK\n"},
             MAIL + [("RCPT TO:<%s>" % local, "250 2.1.5 Ok"),
                     ("DATA", "451 4.3.5 Server configuration error")],
             ["warning: specify one of (check_client_access, "
              "check_reverse_client_hostname_access, check_helo_access, check_sender_access, "
              "check_recipient_access, check_etrn_access) before Data command restriction "
              "\"texthash:"]),
            ("a DATA reject", {"ingressd_data_restrictions": "reject"}, None,
             MAIL + [("RCPT TO:<%s>" % local, "250 2.1.5 Ok"),
                     ("DATA", ACCESS_DENIED % ("DATA", "Data command"))], []),
            ("an end-of-data reject", {"ingressd_end_of_data_restrictions": "reject"}, None,
             MAIL + [("RCPT TO:<%s>" % local, "250 2.1.5 Ok"),
                     ("DATA", "354 End data with <CR><LF>.<CR><LF>"),
                     (MESSAGE, ACCESS_DENIED % ("END-OF-MESSAGE", "End-of-data")),
                     ("DATA", "503 5.5.1 Error: need RCPT command")], []),
            ("check_address_map without a table",
             {"local_header_rewrite_clients": "check_address_map"}, None,
             [("EHLO c.test", "250 DSN"),
              ("MAIL FROM:<a@x.test>", "451 4.3.5 Server configuration error")], []),
            ("a rewrite-client table that fails",
             {"local_header_rewrite_clients": "fail:broken"}, None,
             [("EHLO c.test", "250 DSN"),
              ("MAIL FROM:<a@x.test>", "451 4.3.0 Temporary lookup error")],
             ["warning: local_header_rewrite_clients: fail:broken: lookup error"]),
            ("a list word without its domain goes on",
             {"ingressd_client_restrictions": "reject_rbl_client"}, None,
             MAIL + [("RCPT TO:<%s>" % local, "250 2.1.5 Ok")],
             ["warning: restriction reject_rbl_client requires domain name argument"]),
        ])

    def test_client_reject_before_greeting(self):
        self.start(ingressd_delay_reject="no", ingressd_client_restrictions="reject")
        c = self.client()
        self.assertEqual(c.greeting, [ACCESS_DENIED % ("unknown[127.0.0.1]", "Client host")])
        for command in ("EHLO c.test", "MAIL FROM:<a@x.test>", "NOOP"):
            self.assertEqual(c.cmd(command), "503 5.7.0 Error: access denied for "
                             "unknown[127.0.0.1]")
        self.assertEqual(c.cmd("QUIT"), "221 2.0.0 Bye")

    def test_upper_case_required_word_is_fatal(self):
        inst = self.start(ingressd_recipient_restrictions="permit_mynetworks, "
                          "REJECT_UNAUTH_DESTINATION")
        # The server process stops before it takes the connection.
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        self.addCleanup(sock.close)
        inst.wait_for_log("fatal: parameter \"ingressd_recipient_restrictions\": specify at "
                          "least one working instance of: check_relay_domains, "
                          "reject_unauth_destination, reject, defer or defer_if_permit")


class Tables(RestrictCase):
    """Access tables: keys, shorter keys, actions and status codes."""

    def test_lookups_and_replies(self):
        b, c = "b@" + HOST, "c@" + HOST
        rcpt_table = {"ingressd_recipient_restrictions":
                      "check_recipient_access texthash:$t, permit_mynetworks, reject"}
        helo = "check_helo_access texthash:$t, check_helo_access regexp:$r"

        def helo_steps(name, reply):
            return [("RSET", "250 2.0.0 Ok"), ("EHLO " + name, "250 DSN"),
                    ("MAIL FROM:<a@x.test>", "250 2.1.0 Ok"), ("RCPT TO:<%s>" % b, reply)]

        def helo_denied(name):
            return ACCESS_DENIED % (name, "Helo command")

        self.cases([
            ("reply codes", rcpt_table,
             {"t": "%s 550\n%s 550 go away\nd@%s REJECT 4.7.1 x\ne@%s REJECT\n"
              % (b, c, HOST, HOST)},
             MAIL + [("RCPT TO:<%s>" % b, "250 2.1.5 Ok"),
                     ("RCPT TO:<%s>" % c, "550 5.7.1 <%s>: Recipient address rejected: go away"
                      % c),
                     ("RCPT TO:<d@%s>" % HOST, "554 5.7.1 <d@%s>: Recipient address rejected: x"
                      % HOST),
                     ("RCPT TO:<e@%s>" % HOST, ACCESS_DENIED % ("e@" + HOST,
                                                             "Recipient address"))], []),
            ("parent domains, in fixed-string tables only",
             {"ingressd_helo_restrictions": helo},
             {"t": "example.test REJECT\nb.example.test DUNNO\n1.2.3 REJECT\n",
              "r": "/^other\\.test$/ REJECT\n"},
             helo_steps("a.c.example.test", helo_denied("a.c.example.test")) +
             helo_steps("a.b.example.test", "250 2.1.5 Ok") +
             helo_steps("10.1.2.3", "250 2.1.5 Ok") +
             helo_steps("a.other.test", "250 2.1.5 Ok") +
             helo_steps("other.test", helo_denied("other.test")), []),
            ("address without extension, local part keys",
             dict(rcpt_table, recipient_delimiter="+"),
             {"t": "%s REJECT\nd@ REJECT\n" % b},
             MAIL + [("RCPT TO:<b+ext@%s>" % HOST, ACCESS_DENIED % ("b+ext@" + HOST,
                                                                 "Recipient address")),
                     ("RCPT TO:<d@%s>" % HOST, ACCESS_DENIED % ("d@" + HOST,
                                                             "Recipient address")),
                     ("RCPT TO:<%s>" % c, "250 2.1.5 Ok")], []),
            ("unreasonable recursion",
             {"ingressd_restriction_classes": "deep", "deep": "check_recipient_access "
              "texthash:$t", "ingressd_recipient_restrictions": "deep, reject"},
             {"t": "%s deep\n" % b},
             MAIL + [("RCPT TO:<%s>" % b, "451 4.3.5 Server configuration error")],
             ["causes unreasonable recursion"]),
            ("a failing table, also only warned",
             {"ingressd_recipient_restrictions": "check_recipient_access fail:broken, "
              "warn_if_reject check_recipient_access fail:broken, permit_mynetworks, reject"},
             None,
             MAIL + [("RCPT TO:<%s>" % b, "451 4.3.5 <%s>: Recipient address rejected: "
                      "Server configuration error" % b)], []),
            ("a failing table under warn_if_reject",
             {"ingressd_recipient_restrictions": "warn_if_reject check_recipient_access "
              "fail:broken, permit_mynetworks, reject"}, None,
             MAIL + [("RCPT TO:<%s>" % b, "250 2.1.5 Ok")],
             ["NOQUEUE: reject_warning: RCPT from unknown[127.0.0.1]: 451 4.3.5 <%s>: "
              "Recipient address rejected: Server configuration error" % b]),
            ("a resolve failure", {"transport_maps": "fail:broken",
                                   "ingressd_recipient_restrictions":
                                   "reject_unauth_destination"}, None,
             MAIL + [("RCPT TO:<%s>" % b, "451 4.3.0 <%s>: Temporary lookup failure" % b)], []),
            ("address statuses follow the address's role",
             {"ingressd_client_restrictions": "check_client_access cidr:$cl",
              "ingressd_sender_restrictions": "check_sender_access texthash:$s",
              **rcpt_table},
             {"cl": "127.0.0.1 DUNNO\n", "s": "a@x.test 550 5.1.1 sender\n",
              "t": "%s 550 5.1.7 rcpt\n" % b},
             [("EHLO c.test", "250 DSN"), ("MAIL FROM:<z@x.test>", "250 2.1.0 Ok"),
              ("RCPT TO:<%s>" % b, "550 5.1.3 <%s>: Recipient address rejected: rcpt" % b),
              ("RSET", "250 2.0.0 Ok"), ("MAIL FROM:<a@x.test>", "250 2.1.0 Ok"),
              ("RCPT TO:<%s>" % c, "550 5.1.7 <a@x.test>: Sender address rejected: sender")],
             ["mapping DSN status 5.1.1 into Sender address status 5.1.7"]),
            ("a client rejected with an address status",
             {"ingressd_client_restrictions": "check_client_access cidr:$cl"},
             {"cl": "127.0.0.1 550 5.1.1 client\n"},
             MAIL + [("RCPT TO:<%s>" % b, "550 5.0.0 <unknown[127.0.0.1]>: Client host "
                      "rejected: client")], []),
        ])

    def test_source_routed_recipient_never_gets_ok(self):
        self.run_case({"mynetworks": "127.0.0.1/32", "ingressd_recipient_restrictions":
                       "check_recipient_access texthash:$t, reject_unauth_destination"},
                      {"t": HOST + " OK\n"},
                      MAIL + [('RCPT TO:<"u@evil.example"@%s>' % HOST,
                               RELAY_DENIED % ("u@evil.example@" + HOST)),
                              ("RCPT TO:<u@%s>" % HOST, "250 2.1.5 Ok")],
                      source="127.0.0.2")

    def test_actions_reach_the_queue_file(self):
        inst = self.run_case(
            {"ingressd_sender_restrictions": "check_sender_access texthash:$s",
             "ingressd_recipient_restrictions": "check_recipient_access texthash:$t, "
             "permit_mynetworks, reject"},
            {"s": "a@x.test PREPEND X-Tag: tagged\n",
             "t": "f@%s FILTER relay:[127.0.0.1]:10025\nr@%s REDIRECT other@%s\n"
                  "h@%s HOLD held for review\nbad@%s FILTER nocolon\n" % ((HOST,) * 5)},
            MAIL + [("RCPT TO:<%s@%s>" % (u, HOST), "250 2.1.5 Ok")
                    for u in ("f", "r", "h", "bad")] +
            [("DATA", "354 End data with <CR><LF>.<CR><LF>"), (MESSAGE, QUEUED)],
            ["NOQUEUE: filter: RCPT from unknown[127.0.0.1]: <f@%s>: Recipient address "
             "triggers FILTER relay:[127.0.0.1]:10025" % HOST,
             # The stream is open by now: the line names the queue id.
             ": hold: RCPT from unknown[127.0.0.1]: <h@%s>: Recipient address held "
             "for review" % HOST,
             "warning: access table texthash:",
             "requires transport:destination"])
        deadline = time.monotonic() + 10
        while not inst.queue_ids("hold"):
            self.assertLess(time.monotonic(), deadline, "nothing held")
            time.sleep(0.05)
        records = [(t, d) for _, t, _, d in inst.dump("hold", inst.queue_ids("hold")[0])]
        self.assertIn(("L", "relay:[127.0.0.1]:10025"), records)
        self.assertIn((">", "other@" + HOST), records)
        self.assertIn(("N", "X-Tag: tagged"), records)
        # Prepended headers come before the Received header.
        texts = [d for t, d in records if t == "N"]
        self.assertLess(texts.index("X-Tag: tagged"),
                        next(i for i, d in enumerate(texts) if d.startswith("Received: ")))

    def test_discard_accepts_and_stores_nothing(self):
        inst = self.run_case(
            {"ingressd_recipient_restrictions": "check_recipient_access texthash:$t, "
             "reject"}, {"t": "d@%s DISCARD\n" % HOST},
            MAIL + [("RCPT TO:<d@%s>" % HOST, "250 2.1.5 Ok"),
                    ("RCPT TO:<e@%s>" % HOST, "250 2.1.5 Ok"),
                    ("DATA", "354 End data with <CR><LF>.<CR><LF>"), (MESSAGE, QUEUED)],
            ["NOQUEUE: discard: RCPT from unknown[127.0.0.1]: <d@%s>: Recipient address "
             "triggers DISCARD action" % HOST])
        inst.wait_for_log("discard")
        for queue in ("incoming", "active", "hold"):
            self.assertEqual(inst.queue_ids(queue), [])


def ns_record(domain, server):
    """A dnsmasq line for one NS record (dnsmasq has no NS option)."""
    data = b"".join(bytes([len(label)]) + label.encode() for label in server.split(".")) + b"\0"
    return "dns-rr=%s,2,%s" % (domain, ":".join("%02x" % b for b in data))


class ServerChecks(RestrictCase):
    """Mail exchangers and name servers of the sender's domain, from a
    real name server."""

    def test_mx_and_ns_access(self):
        self.port = free_port()
        self.inst = MiniInstance(self, main_cf={
            "myhostname": HOST, "ingressd_peername_lookup": "no", "notify_classes": ""},
            master_cf="127.0.0.1:%d inet n - n - - ingressd\n" % self.port,
            hosts="127.0.0.1 localhost\n")
        dns = DnsPeer(self.inst, [
            "mx-host=mxd.example,mail.mxd.example,10", "host-record=mail.mxd.example,127.0.0.20",
            "host-record=nomx.example,127.0.0.21", "host-record=clean.example,127.0.0.22",
            ns_record("nsd.example", "ns1.nsd.example"), "host-record=ns1.nsd.example,127.0.0.23",
            "host-record=www.nsd.example,127.0.0.24"])
        config = self.inst.config_dir
        self.inst._write_config("mx.cidr", "127.0.0.20/32 REJECT listed exchanger\n"
                                "127.0.0.21/32 REJECT implicit exchanger\n")
        self.inst._write_config("ns", "ns1.nsd.example REJECT listed name server\n")
        self.inst.write_main_cf(ingressd_sender_restrictions=(
            "check_sender_mx_access cidr:%s/mx.cidr, check_sender_ns_access texthash:%s/ns"
            % (config, config)))
        self.inst.start()
        dns.start()
        c = Client.__new__(Client)
        RawClient.__init__(c, None, sock=dns.connect(("127.0.0.1", self.port)))
        self.addCleanup(c.close)
        c.reply()
        c.cmd("EHLO c.test")
        for sender, reply in [
                ("a@mxd.example", "554 5.7.1 <a@mxd.example>: Sender address rejected: "
                 "listed exchanger"),
                ("a@nomx.example", "554 5.7.1 <a@nomx.example>: Sender address rejected: "
                 "implicit exchanger"),
                ("a@www.nsd.example", "554 5.7.1 <a@www.nsd.example>: Sender address "
                 "rejected: listed name server"),
                ("a@clean.example", "250 2.1.5 Ok")]:
            with self.subTest(sender=sender):
                self.assertEqual(c.cmd("MAIL FROM:<%s>" % sender), "250 2.1.0 Ok")
                self.assertEqual(c.cmd("RCPT TO:<b@%s>" % HOST), reply)
                self.assertEqual(c.cmd("RSET"), "250 2.0.0 Ok")


class ResolveCache(RestrictCase):
    """The addresses that many restrictions look at are rewritten and
    resolved once each."""

    def test_one_rewrite_and_one_resolve_per_address(self):
        self.port = free_port()
        check = "check_recipient_access texthash:%s/t"
        self.inst = MiniInstance(self, services=("cleanup",), main_cf={
            "myhostname": HOST, "ingressd_peername_lookup": "no", "notify_classes": ""},
            master_cf="rewrite unix - - n - - rewrited -v\n"
                      "127.0.0.1:%d inet n - n - - ingressd\n" % self.port)
        config = self.inst.config_dir
        self.inst._write_config("t", "nobody@%s REJECT\n" % HOST)
        self.inst.write_main_cf(ingressd_recipient_restrictions=", ".join(
            [check % config] * 4 + ["reject_unauth_destination", "reject"]))
        self.inst.start()
        c = self.client()
        c.cmd("EHLO c.test")
        self.assertEqual(c.cmd("MAIL FROM:<a@x.test>"), "250 2.1.0 Ok")
        # The second address in between: the rewriting clients' own memory
        # of their last request does not cover the third RCPT. Refused
        # recipients never reach cleanup, which would rewrite them too.
        for user in ("one", "two", "one"):
            address = "%s@%s" % (user, HOST)
            self.assertEqual(c.cmd("RCPT TO:<%s>" % address),
                             ACCESS_DENIED % (address, "Recipient address"))
        self.assertEqual(c.cmd("QUIT"), "221 2.0.0 Bye")
        self.log("disconnect from unknown[127.0.0.1]")
        for user in ("one", "two"):
            address = "`%s@%s'" % (user, HOST)
            lines = [t for t in self.inst.log_texts() if " %s -> " % address in t]
            rewrites = [t for t in lines if t.startswith("`local' ")]
            resolves = [t for t in lines if t.startswith("`' ")]
            self.assertEqual((len(rewrites), len(resolves)), (1, 1), lines)


if __name__ == "__main__":
    unittest.main()
