"""MAIL, RCPT and DATA: the SMTP server under the harness's master with the
cleanup service and rewrited; the queue files stay in incoming (no queue
manager runs) and are read back with record_dump."""

import json
import os
import re
import shutil
import signal
import smtplib
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from mail_instance import clean_environment, free_port  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from system_accounts import temporary_account  # noqa: E402
from test_ingressd_session import RawClient, UnixPeer  # noqa: E402

HOST = "mx.example.test"


class Raw(RawClient):
    """A line client that reads past the greeting; replies are their last
    line."""

    def __init__(self, port):
        super().__init__(port)
        self.reply()

    def reply(self):
        return super().reply()[-1]

    def cmd(self, text):
        self.send(text + "\r\n")
        return self.reply()


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class IngressdMailCase(unittest.TestCase):

    def start(self, services=("cleanup", "rewrited"), **settings):
        self.port = free_port()
        cf = {"myhostname": HOST, "ingressd_peername_lookup": "no"}
        cf.update(settings)
        self.inst = MiniInstance(self, services=services, main_cf=cf, master_cf=(
            "127.0.0.1:%d inet n - n - - ingressd\n" % self.port))
        self.inst.start()
        return self.inst

    def raw(self):
        c = Raw(self.port)
        self.addCleanup(c.close)
        return c

    def queued(self, reply):
        m = re.match(r"250 2\.0\.0 Ok: queued as (\S+)$", reply)
        self.assertIsNotNone(m, reply)
        return m.group(1)

    def records(self, queue_id):
        deadline = time.time() + 10
        while not os.path.exists(self.inst.path("incoming", queue_id)):
            self.assertLess(time.time(), deadline, "no queue file")
            time.sleep(0.05)
        return [(t, d) for _, t, _, d in self.inst.dump("incoming", queue_id)]

    def transaction(self, c, body, rcpts=("<bob@example.test>",), sender="<alice@example.test>"):
        self.assertEqual(c.cmd("MAIL FROM:" + sender), "250 2.1.0 Ok")
        for r in rcpts:
            self.assertEqual(c.cmd("RCPT TO:" + r), "250 2.1.5 Ok")
        self.assertEqual(c.cmd("DATA"), "354 End data with <CR><LF>.<CR><LF>")
        c.send(body)
        return c.reply()

    def begin_data(self, c, rcpt="<b@x.test>"):
        """A session in DATA, past the 354."""
        c.cmd("EHLO c.test")
        c.cmd("MAIL FROM:<a@x.test>")
        c.cmd("RCPT TO:" + rcpt)
        self.assertEqual(c.cmd("DATA"), "354 End data with <CR><LF>.<CR><LF>")

    @staticmethod
    def text(records):
        """The message lines after the Received header, as (type, data),
        without the headers that cleanup adds for a local client."""
        i = [t for t, _ in records].index("M")
        out = records[i + 1:]
        while out and (out[0][1].startswith("Received:") or out[0][1].startswith("\\x09")):
            out = out[1:]
        out = out[:[t for t, _ in out].index("X")]
        end = out.index(("N", "")) if ("N", "") in out else len(out)
        added = ("Message-Id: <", "Date: ", "From: ")
        return [r for r in out[:end] if not r[1].startswith(added)] + out[end:]


class Envelope(IngressdMailCase):

    def test_smtplib_message_becomes_queue_file(self):
        self.start()
        s = smtplib.SMTP("127.0.0.1", self.port, timeout=20)
        self.addCleanup(s.close)
        s.ehlo("client.example.test")
        refused = s.sendmail("alice@example.test", ["bob@example.test"],
                             "Subject: hi\r\n\r\nbody\r\n")
        self.assertEqual(refused, {})
        queue_id = s._last_reply if hasattr(s, "_last_reply") else None
        ids = self.inst.queue_ids("incoming")
        self.assertEqual(len(ids), 1)
        recs = self.records(ids[0])
        types = [t for t, _ in recs]
        data = dict()
        for t, d in recs:
            if t == "A":
                k, _, v = d.partition("=")
                data[k] = v
        self.assertIn(("S", "alice@example.test"), recs)
        self.assertIn(("R", "bob@example.test"), recs)
        self.assertEqual(data["dsn_orig_rcpt"], "rfc822;bob@example.test")
        self.assertEqual(data["log_client_address"], "127.0.0.1")
        self.assertEqual(data["client_address"], "127.0.0.1")
        self.assertEqual(data["log_helo_name"], "client.example.test")
        self.assertEqual(data["protocol_name"], "ESMTP")
        self.assertEqual(data["log_ident"], ids[0])
        # A client on an address of this host is local.
        self.assertEqual(data["rewrite_context"], "local")
        self.assertEqual(data["client_address_type"], str(socket.AF_INET))
        self.assertEqual(types[-1], "E")
        self.assertLess(types.index("T"), types.index("S"))
        self.assertLess(types.index("S"), types.index("R"))
        self.assertLess(types.index("R"), types.index("M"))
        i = types.index("M")
        self.assertEqual(recs[i + 1][1],
                         "Received: from client.example.test (unknown [127.0.0.1])")
        self.assertEqual(recs[i + 2][1],
                         "\\x09by %s (%s) with ESMTP id %s" % (HOST, "Vantrel", ids[0]))
        self.assertTrue(recs[i + 3][1].startswith("\\x09for <bob@example.test>; "), recs[i + 3])
        self.assertEqual(self.text(recs), [("N", "Subject: hi"), ("N", ""), ("N", "body")])
        # The headers that the message lacks follow its own, in this order.
        added = [d.split(":")[0] for _, d in recs[i + 5:i + 8]]
        self.assertEqual(added, ["Message-Id", "Date", "From"])
        self.assertIn(("N", "From: alice@example.test"), recs)
        del queue_id

    def test_received_with_two_recipients_and_odd_helo(self):
        self.start()
        c = self.raw()
        c.cmd("HELO a b")
        qid = self.queued(self.transaction(c, "x\r\n.\r\n", rcpts=("<b@x.test>", "<c@x.test>")))
        recs = self.records(qid)
        i = [t for t, _ in recs].index("M")
        self.assertEqual(recs[i + 1][1], "Received: from a?b (unknown [127.0.0.1])")
        self.assertEqual(recs[i + 2][1], "\\x09by %s (Vantrel) with SMTP id %s;" % (HOST, qid))
        self.assertTrue(re.match(r"\\x09\w\w\w, ", recs[i + 3][1]), recs[i + 3])

    def test_orcpt_notify_and_quoting(self):
        self.start()
        c = self.raw()
        c.cmd("EHLO c.test")
        self.assertEqual(c.cmd("MAIL FROM:<@hop1,@hop2:a@x.test> ENVID=e+2Bx RET=HDRS"),
                         "250 2.1.0 Ok")
        self.assertEqual(c.cmd('RCPT TO:<"b c"@x.test>'), "250 2.1.5 Ok")
        self.assertEqual(c.cmd("RCPT TO:<d@x.test> NOTIFY=SUCCESS,DELAY ORCPT=rfc822;D+40x"),
                         "250 2.1.5 Ok")
        self.assertEqual(c.cmd("DATA"), "354 End data with <CR><LF>.<CR><LF>")
        c.send("x\r\n.\r\n")
        recs = self.records(self.queued(c.reply()))
        self.assertIn(("S", "a@x.test"), recs)
        self.assertIn(("A", "envelope_id=e+x"), recs)
        self.assertIn(("A", "ret_flags=2"), recs)
        self.assertIn(("A", 'dsn_orig_rcpt=rfc822;"b c"@x.test'), recs)
        self.assertIn(("A", "dsn_orig_rcpt=rfc822;D@x"), recs)
        self.assertIn(("A", "notify_flags=10"), recs)

    def test_auth_option_leaves_no_record(self):
        self.start()
        c = self.raw()
        c.cmd("EHLO c.test")
        self.assertEqual(c.cmd("MAIL FROM:<a@x.test> AUTH=<> AUTH=x"),
                         "503 5.5.4 Error: multiple AUTH= options")
        self.assertEqual(c.cmd("MAIL FROM:<a@x.test> AUTH=boss@x.test"), "250 2.1.0 Ok")
        self.assertEqual(c.cmd("RCPT TO:<b@x.test>"), "250 2.1.5 Ok")
        self.assertEqual(c.cmd("DATA"), "354 End data with <CR><LF>.<CR><LF>")
        c.send("x\r\n.\r\n")
        recs = self.records(self.queued(c.reply()))
        self.assertFalse([d for _, d in recs if "boss" in d or d.startswith("sasl_")], recs)


class Commands(IngressdMailCase):

    def check(self, c, cases):
        for command, reply in cases:
            with self.subTest(command=command):
                self.assertEqual(c.cmd(command), reply)

    def test_mail_cases(self):
        self.start(strict_rfc821_envelopes="yes")
        c = self.raw()
        c.cmd("EHLO c.test")
        self.check(c, [
            ("MAIL", "501 5.5.4 Syntax: MAIL FROM:<address>"),
            ("MAIL TO:<a@x.test>", "501 5.5.4 Syntax: MAIL FROM:<address>"),
            ("MAIL FROM:a@x.test", "501 5.1.7 Bad sender address syntax"),
            ("MAIL FROM:<a@x.test", "501 5.1.7 Bad sender address syntax"),
            ("MAIL FROM:<a@x.test> SIZE=12x", "501 5.5.4 Bad message size syntax"),
            ("MAIL FROM:<a@x.test> SIZE=99999999999999999999999",
             "552 5.3.4 Message size exceeds file system imposed limit"),
            ("MAIL FROM:<a@x.test> RET=FOO", "501 5.5.4 Bad RET parameter syntax"),
            ("MAIL FROM:<a@x.test> RET=FULL RET=HDRS", "501 5.5.4 Bad RET parameter syntax"),
            ("MAIL FROM:<a@x.test> ENVID=a+0Ab", "501 5.5.4 Bad ENVID parameter syntax"),
            ("MAIL FROM:<a@x.test> ENVID=a+zz", "501 5.5.4 Bad ENVID parameter syntax"),
            ("MAIL FROM:<a@x.test> XVERP", "555 5.5.4 Unsupported option: XVERP"),
            ("MAIL FROM:<a@x.test> FOO=1", "555 5.5.4 Unsupported option: FOO=1"),
            ("RCPT TO:<b@x.test>", "503 5.5.1 Error: need MAIL command"),
            ("DATA", "503 5.5.1 Error: need RCPT command"),
            ("MAIL FROM:<> BODY=8BITMIME SIZE=100", "250 2.1.0 Ok"),
            ("MAIL FROM:<a@x.test>", "503 5.5.1 Error: nested MAIL command"),
            ("DATA", "554 5.5.1 Error: no valid recipients"),
        ])
        c.cmd("RSET")
        self.inst.wait_for_log("warning: Illegal address syntax from unknown[127.0.0.1] "
                               "in MAIL command: a@x.test")

    def test_rcpt_cases(self):
        self.start()
        c = self.raw()
        c.cmd("EHLO c.test")
        c.cmd("MAIL FROM:<a@x.test>")
        self.check(c, [
            ("RCPT FROM:<b@x.test>", "501 5.5.4 Syntax: RCPT TO:<address>"),
            ("RCPT TO:<>", "501 5.1.3 Bad recipient address syntax"),
            ("RCPT TO:<b@x.test> NOTIFY=SOMETIMES",
             "501 5.5.4 Error: Bad NOTIFY parameter syntax"),
            ("RCPT TO:<b@x.test> NOTIFY=NEVER NOTIFY=NEVER",
             "501 5.5.4 Error: Bad NOTIFY parameter syntax"),
            ("RCPT TO:<b@x.test> ORCPT=rfc822", "501 5.5.4 Error: Bad ORCPT parameter syntax"),
            ("RCPT TO:<b@x.test> ORCPT=;b@x", "501 5.5.4 Error: Bad ORCPT parameter syntax"),
            ("RCPT TO:<b@x.test> ORCPT=rfc822;b+0Ax",
             "501 5.5.4 Error: Bad ORCPT parameter syntax"),
            ("RCPT TO:<b@x.test> ORCPT=rfc822;b+7Fx",
             "501 5.5.4 Error: Bad ORCPT parameter syntax"),
            ("RCPT TO:<b@x.test> FOO", "555 5.5.4 Unsupported option: FOO"),
            ("RCPT TO:<b@x.test> DATA", "555 5.5.4 Unsupported option: DATA"),
            ("DATA x", "554 5.5.1 Error: no valid recipients"),
            ("RCPT TO:<b@x.test>", "250 2.1.5 Ok"),
            ("DATA x", "501 5.5.4 Syntax: DATA"),
        ])

    def test_dsn_hidden(self):
        self.start(ingressd_discard_ehlo_keywords="dsn")
        c = self.raw()
        c.cmd("EHLO c.test")
        self.check(c, [
            ("MAIL FROM:<a@x.test> RET=FULL", "501 5.7.1 DSN support is disabled"),
            ("MAIL FROM:<a@x.test> ENVID=x", "501 5.7.1 DSN support is disabled"),
            ("MAIL FROM:<a@x.test>", "250 2.1.0 Ok"),
            ("RCPT TO:<b@x.test> NOTIFY=NEVER", "501 5.7.1 DSN support is disabled"),
            ("RCPT TO:<b@x.test> ORCPT=rfc822;b@x", "501 5.7.1 DSN support is disabled"),
        ])

    def test_xverp_for_authorized_clients(self):
        self.start(ingressd_authorized_verp_clients="127.0.0.1")
        c = self.raw()
        c.cmd("EHLO c.test")
        self.check(c, [
            ("MAIL FROM:<a@x.test> XVERP=ab",
             "501 5.5.4 Error: XVERP needs two characters from -=+"),
            ("MAIL FROM:<> ENVID=x XVERP", "503 5.5.4 Error: XVERP requires non-null sender"),
            ("MAIL FROM:<a@x.test> ENVID=y XVERP=+=", "250 2.1.0 Ok"),
            ("RCPT TO:<b@x.test>", "250 2.1.5 Ok"),
            ("DATA", "354 End data with <CR><LF>.<CR><LF>"),
        ])
        c.send("x\r\n.\r\n")
        self.assertIn(("V", "+="), self.records(self.queued(c.reply())))

    def test_recipient_limit_counts_no_error(self):
        self.start(ingressd_recipient_limit="3", ingressd_recipient_overshoot_limit="2",
                   ingressd_soft_error_limit="100", ingressd_error_sleep_time="0")
        c = self.raw()
        c.cmd("EHLO c.test")
        c.cmd("MAIL FROM:<a@x.test>")
        for n in range(3):
            self.assertEqual(c.cmd("RCPT TO:<b%d@x.test>" % n), "250 2.1.5 Ok")
        for n in range(3):
            self.assertEqual(c.cmd("RCPT TO:<c%d@x.test>" % n),
                             "452 4.5.3 Error: too many recipients")
        c.send("DATA\r\n")
        self.assertEqual(c.reply(), "354 End data with <CR><LF>.<CR><LF>")
        c.send("x\r\n.\r\n")
        recs = self.records(self.queued(c.reply()))
        self.assertEqual([d for t, d in recs if t == "R"], ["b0@x.test", "b1@x.test", "b2@x.test"])


class RateAnvil(UnixPeer):
    """The anvil service, plain attribute form: "message" and "recipient"
    reports get the next rate of their list."""

    def __init__(self, path, rates):
        self.rates = rates
        super().__init__(path)

    def serve(self, f):
        request = {}
        for raw in f:
            line = raw.decode().rstrip("\n")
            if line:
                name, _, value = line.partition("=")
                request[name] = value
                continue
            rates = self.rates.get(request.get("request"), [])
            rate = rates.pop(0) if rates else 1
            f.write(b"status=0\ncount=1\nrate=%d\n\n" % rate)
            f.flush()
            request = {}


class Rates(IngressdMailCase):

    def test_message_and_recipient_rates(self):
        inst = self.start(ingressd_client_message_rate_limit="2",
                          ingressd_client_recipient_rate_limit="2",
                          ingressd_client_event_limit_exceptions="")
        peer = RateAnvil(inst.path("private", "anvil"),
                         {"message": [3, 2], "recipient": [3, 1]})
        self.addCleanup(peer.close)
        c = self.raw()
        c.cmd("EHLO c.test")
        self.assertEqual(c.cmd("MAIL FROM:<a@x.test>"),
                         "450 4.7.1 Error: too much mail from 127.0.0.1")
        self.assertEqual(c.cmd("MAIL FROM:<a@x.test>"), "250 2.1.0 Ok")
        self.assertEqual(c.cmd("RCPT TO:<b@x.test>"),
                         "450 4.7.1 Error: too many recipients from 127.0.0.1")
        self.assertEqual(c.cmd("RCPT TO:<b@x.test>"), "250 2.1.5 Ok")
        inst.wait_for_log("warning: Message delivery request rate limit exceeded: 3 from "
                          "unknown[127.0.0.1] for service 127.0.0.1:%d" % self.port)
        inst.wait_for_log("warning: Recipient address rate limit exceeded: 3 from "
                          "unknown[127.0.0.1] for service 127.0.0.1:%d" % self.port)

class SizeLimit(IngressdMailCase):

    def test_exact_limit_accepted_one_byte_more_refused(self):
        self.start(message_size_limit="4000")
        line = "x" * 98 + "\r\n"
        c = self.raw()
        c.cmd("EHLO c.test")
        self.assertEqual(c.cmd("MAIL FROM:<a@x.test> SIZE=4001"),
                         "552 5.3.4 Message size exceeds fixed limit")
        self.inst.wait_for_log("NOQUEUE: reject: MAIL from unknown[127.0.0.1]: "
                               "552 5.3.4 Message size exceeds fixed limit; proto=ESMTP")
        # Text of the limit exactly, line ends counted as two bytes.
        qid = self.queued(self.transaction(c, line * 40 + ".\r\n",
                                           sender="<a@x.test> SIZE=4000"))
        # (The cleanup service puts an empty line before the text: no header.)
        self.assertEqual(self.text(self.records(qid)), [("N", "")] + [("N", "x" * 98)] * 40)
        reply = self.transaction(c, line * 39 + "y" * 99 + "\r\nmore\r\n.\r\n")
        self.assertEqual(reply, "552 5.3.4 Error: message file too big")
        self.assertEqual(c.cmd("NOOP"), "250 2.0.0 Ok")
        self.inst.wait_for_log("queue file size limit exceeded")
        time.sleep(0.5)
        self.assertEqual(self.inst.queue_ids("incoming"), [qid])

    def test_queue_space_for_the_size_limit(self):
        # No queue file system holds 1.5 times a petabyte.
        self.start(message_size_limit=str(10 ** 15))
        c = self.raw()
        c.cmd("EHLO c.test")
        self.assertEqual(c.cmd("MAIL FROM:<a@x.test>"), "452 4.3.1 Insufficient system storage")
        self.inst.wait_for_log("warning: not enough free space in mail queue: ")
        self.assertEqual(c.cmd("RCPT TO:<b@x.test>"), "503 5.5.1 Error: need MAIL command")


class Stream(IngressdMailCase):

    def test_open_at_mail_and_content_filter_record(self):
        self.start(ingressd_delay_open_until_valid_rcpt="no",
                   content_filter="scan:[127.0.0.1]:10025")
        c = self.raw()
        c.cmd("EHLO c.test")
        self.assertEqual(c.cmd("MAIL FROM:<a@x.test>"), "250 2.1.0 Ok")
        self.inst.wait_for_log(re.compile(r": client=unknown\[127\.0\.0\.1\]"))
        self.assertEqual(c.cmd("RSET"), "250 2.0.0 Ok")
        recs = self.records(self.queued(self.transaction(c, "x\r\n.\r\n")))
        types = [t for t, _ in recs]
        self.assertIn(("L", "scan:[127.0.0.1]:10025"), recs)
        self.assertLess(types.index("T"), types.index("L"))
        self.assertLess(types.index("L"), types.index("S"))
        # The stream abandoned by RSET left no file.
        self.assertEqual(len(self.inst.queue_ids("incoming")), 1)


class Delivery(IngressdMailCase):
    """With the queue manager and the local delivery agent: what a 250
    after the dot stands for is delivered once, and nothing a client or a
    failing cleanup process leaves half done is delivered."""

    def start(self, **settings):
        inst = super().start(services=("cleanup", "rewrited", "schedd", "local"),
                             home_mailbox="Maildir/", alias_maps="", biff="no", **settings)
        name = "igd%d" % os.getpid()
        self.user = temporary_account(self, name, inst.path("home-" + name))
        self.rcpt = "<%s@%s>" % (name, HOST)
        return inst

    def delivered(self, queue_id):
        """The maildir's messages once queue_id was delivered."""
        self.inst.wait_for_log("%s: removed" % queue_id, timeout=30)
        new = os.path.join(self.user.pw_dir, "Maildir", "new")
        out = []
        for name in sorted(os.listdir(new)):
            with open(os.path.join(new, name), newline="") as f:
                out.append(f.read())
        return out

    def assert_queue_empty(self):
        for queue in ("incoming", "active", "deferred"):
            complete = [q for q in self.inst.queue_ids(queue)
                        if os.stat(self.inst.queue_file(queue, q)).st_mode & stat.S_IXUSR]
            self.assertEqual(complete, [], queue)

    def test_one_write_with_forged_lines_and_quit(self):
        # A body line "." that ends with a line feed alone is text: the
        # MAIL command after it is text too, and nothing is run twice.
        self.start()
        c = self.raw()
        c.send("EHLO c.test\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:%s\r\nDATA\r\n"
               "Subject: one write\r\n\r\na\n.\nMAIL FROM:<evil@x.test>\r\n"
               "RCPT TO:%s\r\nDATA\r\nforged\r\n.\r\nQUIT\r\n" % (self.rcpt, self.rcpt))
        self.assertTrue(c.reply().startswith("250 "))
        self.assertEqual([c.reply() for _ in range(3)],
                         ["250 2.1.0 Ok", "250 2.1.5 Ok", "354 End data with <CR><LF>.<CR><LF>"])
        qid = self.queued(c.reply())
        self.assertEqual(c.reply(), "221 2.0.0 Bye")
        messages = self.delivered(qid)
        self.assertEqual(len(messages), 1)
        self.assertIn("\na\n.\nMAIL FROM:<evil@x.test>\nRCPT TO:%s\nDATA\nforged\n" % self.rcpt,
                      messages[0])
        self.assert_queue_empty()

    def test_slow_nothing_half_done_is_delivered(self):
        # A killed cleanup process that had served no one yet throttles the
        # service: briefly here, as later sessions need it. The write error
        # would send postmaster a transcript: not here.
        inst = self.start(ingressd_timeout="2", service_throttle_time="1s", notify_classes="")
        # Recipients, then RSET.
        c = self.raw()
        c.cmd("EHLO c.test")
        c.cmd("MAIL FROM:<a@x.test>")
        c.cmd("RCPT TO:" + self.rcpt)
        self.assertEqual(c.cmd("RSET"), "250 2.0.0 Ok")
        # A client that closes in the middle of the text.
        c = self.raw()
        self.begin_data(c, self.rcpt)
        c.send("Subject: half\r\n")
        c.close()
        # One whose cleanup process is killed: more text follows than any
        # buffer holds, so that writes meet the closed stream.
        c = self.raw()
        self.begin_data(c, self.rcpt)
        c.send("Subject: doomed\r\n\r\n")
        pids = inst.service_pids("cleanup")
        self.assertTrue(pids)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        c.send(("y" * 998 + "\r\n") * 300 + ".\r\n")
        self.assertEqual(c.reply(), "451 4.3.0 Error: queue file write error")
        self.assertEqual(c.cmd("NOOP"), "250 2.0.0 Ok")
        # One that stalls.
        c = self.raw()
        self.begin_data(c, self.rcpt)
        c.send("Subject: stalled\r\n")
        self.assertEqual(c.reply(), "421 4.4.2 %s Error: timeout exceeded" % HOST)
        inst.wait_for_log("timeout after DATA (18 bytes) from unknown[127.0.0.1]")
        # A whole message after them is the only one delivered.
        c = self.raw()
        self.begin_data(c, self.rcpt)
        c.send("Subject: whole\r\n\r\nx\r\n.\r\n")
        messages = self.delivered(self.queued(c.reply()))
        self.assertEqual(len(messages), 1)
        self.assertIn("Subject: whole", messages[0])
        self.assert_queue_empty()


DROPQ = r"""#!/usr/bin/python3
import json, os, sys
out, inp = sys.stdout.buffer, sys.stdin.buffer
out.write(b"queue_id\0STAND1\0\0")
out.flush()
records = []
while True:
    kind = inp.read(1)
    if not kind:
        break
    length, shift = 0, 0
    while True:
        byte = inp.read(1)[0]
        length |= (byte & 0x7f) << shift
        shift += 7
        if not byte & 0x80:
            break
    records.append((kind.decode(), inp.read(length).decode()))
    if kind == b"E":
        break
with open(os.path.join(os.path.dirname(sys.argv[0]), "out", "records"), "w") as f:
    json.dump(records, f)
out.write(b"status\0" b"0\0" b"reason\0" b"\0" b"\0")
out.flush()
"""


class StandAlone(IngressdMailCase):

    def test_stand_alone_as_nobody_writes_to_dropq(self):
        inst = self.start()
        bindir = tempfile.mkdtemp(prefix="dropq.")
        self.addCleanup(shutil.rmtree, bindir)
        os.chmod(bindir, 0o755)
        os.mkdir(os.path.join(bindir, "out"))
        os.chmod(os.path.join(bindir, "out"), 0o777)
        with open(os.path.join(bindir, "dropq"), "w") as f:
            f.write(DROPQ)
        os.chmod(os.path.join(bindir, "dropq"), 0o755)
        env = clean_environment()
        env["MAIL_CONFIG"] = inst.config_dir
        argv = [os.path.join(inst.daemon_dir, "ingressd"), "-S",
                "-o", "command_directory=" + bindir]
        data = (b"EHLO c.test\r\nMAIL FROM:<a@x.test> BODY=8BITMIME\r\n"
                b"RCPT TO:<b@x.test>\r\nDATA\r\nSubject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n")
        r = subprocess.run(inst._namespace_wrap(argv, user="nobody"), input=data,
                           capture_output=True, cwd=inst.queue_dir, env=env, timeout=30)
        self.assertIn("250 2.0.0 Ok: queued as STAND1", r.stdout.decode(), r.stderr)
        with open(os.path.join(bindir, "out", "records")) as f:
            recs = [tuple(x) for x in json.load(f)]
        self.assertEqual(recs[:3], [("S", "a@x.test"), ("A", "encoding=8bit"),
                                    ("A", "dsn_orig_rcpt=rfc822;b@x.test")])
        types = [t for t, _ in recs]
        self.assertNotIn("T", types)
        self.assertFalse([d for t, d in recs if t == "A" and
                          d.split("=")[0] not in ("encoding", "dsn_orig_rcpt")], recs)
        self.assertEqual(types[types.index("M") + 1:types.index("M") + 2], ["N"])
        self.assertTrue(recs[types.index("M") + 1][1].startswith("Received: from c.test"))
        self.assertEqual(types[-2:], ["X", "E"])


class Text(IngressdMailCase):

    def test_mailbox_line_dots_and_bare_lf(self):
        self.start()
        c = self.raw()
        c.cmd("EHLO c.test")
        body = (">>From me\r\nFrom x\r\nSubject: s\r\n\r\n..\r\n.x\r\n"
                "a\n.\nMAIL FROM:<evil@x.test>\r\n.\n\r\n.\r\n")
        recs = self.records(self.queued(self.transaction(c, body)))
        self.assertEqual(self.text(recs), [
            ("N", "X-Mailbox-Line: >>From me"), ("N", "X-Mailbox-Line: From x"),
            ("N", "Subject: s"), ("N", ""), ("N", "."), ("N", "x"), ("N", "a"), ("N", "."),
            ("N", "MAIL FROM:<evil@x.test>"), ("N", "."), ("N", "")])
        # The session goes on after the message: nothing left over was run.
        self.assertEqual(c.cmd("NOOP"), "250 2.0.0 Ok")

    def test_leading_blank_and_long_line(self):
        self.start(line_length_limit="2048")
        c = self.raw()
        c.cmd("EHLO c.test")
        body = " folded\r\n" + "y" * 5000 + "\r\n.\r\n"
        recs = self.records(self.queued(self.transaction(c, body)))
        text = self.text(recs)
        self.assertEqual(text[0], ("N", ""))
        self.assertEqual(text[1], ("N", " folded"))
        self.assertEqual([t for t, _ in text[2:]], ["L", "L", "N"])
        self.assertEqual("".join(d for _, d in text[2:]), "y" * 5000)

    def test_dot_after_cut_line_is_text(self):
        self.start(line_length_limit="2048")
        c = self.raw()
        c.cmd("EHLO c.test")
        body = "z" * 2048 + ".\r\nend\r\n.\r\n"
        recs = self.records(self.queued(self.transaction(c, body)))
        text = self.text(recs)
        # The cleanup service puts an empty line before a first line that
        # is not a header.
        self.assertEqual(text, [("N", ""), ("L", "z" * 2048), ("N", "."), ("N", "end")])

    def test_nul_bytes_kept(self):
        self.start()
        c = self.raw()
        c.cmd("EHLO c.test")
        recs = self.records(self.queued(self.transaction(c, "a\0b\r\n.\r\n")))
        self.assertEqual(self.text(recs), [("N", ""), ("N", "a\\x00b")])


if __name__ == "__main__":
    unittest.main()
