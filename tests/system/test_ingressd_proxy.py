"""The before-queue content filter (mini instance: ingressd, cleanup,
rewrited). The filter is the scripted SMTP server of tests/support, or a
second ingressd listener of the same instance that queues the message
itself. Clients and filters use addresses of 127.0.0.0/8."""

import os
import re
import time
import unittest

from mail_instance import free_port
from mini_instance import MiniInstance
from smtp_client import SourceClient
from smtp_peer import CLOSE, STALL, SmtpPeer

HOST = "mx.example.test"
FILTER_EHLO = "250-filter.test\n250-XFORWARD HELO PROTO NAME ADDR\n250 8BITMIME"
WRITE_ERROR = "451 4.3.0 Error: queue file write error"
RCPT = "RCPT TO:<bob@%s>" % HOST


class ProxyCase(unittest.TestCase):

    def start(self, filter_script=None, options="", second_listener=False, **settings):
        """An instance whose listener passes mail to a scripted filter (or,
        with second_listener, to another ingressd listener)."""
        self.port = free_port()
        self.peer = None
        if second_listener:
            self.filter_port = free_port()
            endpoint = "127.0.0.1:%d" % self.filter_port
        else:
            script = {"EHLO": FILTER_EHLO, "XFORWARD": "250 2.0.0 Ok"}
            script.update(filter_script or {})
            self.peer = SmtpPeer(("127.0.0.1", 0), script=script)
            self.addCleanup(self.peer.close)
            endpoint = "127.0.0.1:%d" % self.peer.address[1]
        master = ("127.0.0.1:%d inet n - n - - ingressd -o ingressd_proxy_filter=%s "
                  "-o ingressd_proxy_options=%s\n" % (self.port, endpoint, options))
        if second_listener:
            master += "127.0.0.1:%d inet n - n - - ingressd\n" % self.filter_port
        cf = {"myhostname": HOST, "ingressd_peername_lookup": "no", "notify_classes": "",
              "ingressd_authorized_xforward_hosts": "127.0.0.1"}
        cf.update(settings)
        self.inst = MiniInstance(self, main_cf=cf, master_cf=master)
        self.inst.start()
        self.inst.require_log()
        return self.inst

    def client(self, source="127.0.0.1", helo="client.example"):
        c = SourceClient(self.port, source)
        self.addCleanup(c.close)
        self.assertTrue(c.greeting.startswith("220 "), c.greeting)
        if helo:
            c.command("EHLO " + helo)
        return c

    def transaction(self, c, body="Subject: hi\r\n\r\nbody\r\n"):
        """MAIL, RCPT, DATA and the content; the replies to each."""
        replies = [c.cmd("MAIL FROM:<alice@example.test>"), c.cmd(RCPT), c.cmd("DATA")]
        if replies[-1].startswith("354"):
            c.send(body + ".\r\n")
            replies.append(c.reply()[-1])
        return replies

    def filter_lines(self, n=0):
        self.peer.wait_for(lambda p: len(p.sessions) > n and "." in p.sessions[n])
        with self.peer.lock:
            return list(self.peer.sessions[n])

    def test_filter_gets_the_transaction_and_forwarded_attributes(self):
        self.start()
        c = self.client()
        # A "." line that did not end in CR LF is text: the filter must
        # not take it as the end.
        body = "Subject: dots\r\n\r\none\n.\ntwo\r\n.\r\r\nthree\r\n"
        self.assertEqual(self.transaction(c, body),
                         ["250 2.1.0 Ok", "250 2.1.5 Ok", "354 End data with <CR><LF>.<CR><LF>",
                          "250 2.0.0 Ok: queued as PEER1"])
        lines = self.filter_lines()
        self.assertEqual(lines[:4], [
            "EHLO " + HOST,
            "XFORWARD NAME=[UNAVAILABLE] ADDR=127.0.0.1 HELO=client.example PROTO=ESMTP",
            "MAIL FROM:<alice@example.test>", RCPT])
        self.assertEqual(lines[4], "DATA")
        text = self.peer.messages[0].split("\n")
        self.assertTrue(text[0].startswith("Received: from client.example (unknown [127.0.0.1])"))
        self.assertEqual(text[text.index("one"):], ["one", "..", "two", "..", "three"])
        raw = b"".join(self.peer.reads[0])
        self.assertIn(b"\r\none\r\n..\r\ntwo\r\n..\r\nthree\r\n.\r\n", raw)
        self.inst.wait_for_log("proxy-accept: END-OF-MESSAGE: 250 2.0.0 Ok: queued as PEER1; "
                               "from=<alice@example.test> to=<bob@%s> proto=ESMTP "
                               "helo=<client.example>" % HOST)
        self.assertEqual(c.cmd("QUIT"), "221 2.0.0 Bye")

        # Without HELO the filter learns that there was none; a long HELO
        # name is still sent, with a warning.
        c = self.client(helo=None)
        self.transaction(c)
        self.assertIn("XFORWARD NAME=[UNAVAILABLE] ADDR=127.0.0.1 HELO=[UNAVAILABLE] PROTO=SMTP",
                      self.filter_lines(1))
        helo = "h" * 600
        c = self.client(helo=helo)
        self.transaction(c)
        self.assertIn("XFORWARD HELO=" + helo, self.filter_lines(2))
        self.inst.wait_for_log("XFORWARD command payload HELO=hhhhhhhhhh... exceeds SMTP "
                               "protocol limit")

    def test_filter_rejections_reach_the_client(self):
        stages = [
            # filter command, its reply, the client's replies
            ("MAIL", "451 4.3.2 filter busy", ["250 2.1.0 Ok", "451 4.3.2 filter busy"]),
            ("RCPT", "550 5.1.1 no such user", ["250 2.1.0 Ok", "550 5.1.1 no such user"]),
            ("DATA", "554 5.5.1 no thanks", ["250 2.1.0 Ok", "250 2.1.5 Ok",
                                              "554 5.5.1 no thanks"]),
            (".", "554 5.7.1 content refused", ["250 2.1.0 Ok", "250 2.1.5 Ok",
                                                 "354 End data with <CR><LF>.<CR><LF>",
                                                 "554 5.7.1 content refused"]),
        ]
        script = {}
        self.start(filter_script=script)
        for n, (word, reply, expected) in enumerate(stages):
            with self.subTest(stage=word):
                self.peer.per_connection.append({word: reply})
                c = self.client()
                got = self.transaction(c)
                self.assertEqual(got[:len(expected)], expected)
                self.assertEqual(c.cmd("NOOP"), "250 2.0.0 Ok")
        self.inst.wait_for_log('proxy 127.0.0.1:%d rejected "RCPT TO:<bob@%s>": '
                               '"550 5.1.1 no such user"' % (self.peer.address[1], HOST))
        self.inst.wait_for_log("proxy-reject: END-OF-MESSAGE: 554 5.7.1 content refused;")

    def test_filter_failures_give_a_write_error(self):
        self.start(filter_script={}, ingressd_proxy_timeout="1s")
        cases = [({"RCPT": STALL}, "timeout talking to proxy"),
                 ({"DATA": CLOSE}, "lost connection with proxy"),
                 ({"greeting": "554 go away"}, 'rejected "connection request"')]
        for script, log in cases:
            with self.subTest(log=log):
                self.peer.per_connection.append(script)
                c = self.client()
                got = self.transaction(c)
                self.assertIn(WRITE_ERROR, got)
                self.inst.wait_for_log(log)
                self.assertEqual(c.cmd("NOOP"), "250 2.0.0 Ok")
        # A filter that is not there.
        self.peer.close()
        c = self.client()
        self.assertEqual(self.transaction(c)[:2], ["250 2.1.0 Ok", WRITE_ERROR])
        self.inst.wait_for_log(re.compile(r"connect to proxy filter 127\.0\.0\.1:\d+: "))

    def test_end_of_data_refusal_closes_the_filter(self):
        for options in ("", "speed_adjust"):
            with self.subTest(options=options):
                inst = self.start(options=options, ingressd_end_of_data_restrictions="reject")
                c = self.client()
                self.assertRegex(self.transaction(c)[-1], r"^554 5\.7\.1 ")
                # The envelope stays, but the filter's transaction is over.
                self.assertEqual(c.cmd(RCPT), WRITE_ERROR)
                self.assertEqual(c.cmd("RSET"), "250 2.0.0 Ok")
                if options:
                    self.assertEqual(self.peer.sessions, [])
                inst.stop()

    def test_reinjected_message_keeps_the_first_client(self):
        inst = self.start(second_listener=True)
        c = self.client(source="127.0.0.3")
        replies = self.transaction(c)
        self.assertRegex(replies[-1], r"^250 2\.0\.0 Ok: queued as [0-9A-F]+$")
        queue_id = replies[-1].split()[-1]
        path = inst.queue_file("incoming", queue_id)
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, "no queue file")
            time.sleep(0.05)
        records = inst.dump("incoming", queue_id)
        attrs = dict(d.split("=", 1) for _, t, _, d in records if t == "A" and "=" in d)
        self.assertEqual((attrs["log_client_address"], attrs["log_helo_name"],
                          attrs["client_address"]), ("127.0.0.3", "client.example", "127.0.0.1"))
        received = [d for _, t, _, d in records if t == "N" and d.startswith("Received:")]
        self.assertEqual(received, ["Received: from %s (unknown [127.0.0.1])" % HOST,
                                    "Received: from client.example (unknown [127.0.0.3])"])
        inst.wait_for_log("proxy-accept: END-OF-MESSAGE: 250 2.0.0 Ok: queued as %s;" % queue_id)

    def ingressd_log_fds(self):
        """The deleted files of incoming that the proxy listener holds."""
        found = []
        for pid in self.inst.service_pids("ingressd"):
            fd_dir = "/proc/%d/fd" % pid
            try:
                names = os.listdir(fd_dir)
            except FileNotFoundError:
                continue
            for fd in names:
                try:
                    target = os.readlink(os.path.join(fd_dir, fd))
                except OSError:
                    continue
                if "/incoming/" in target and target.endswith("(deleted)"):
                    found.append((pid, fd))
        return found

    def test_speed_adjust_waits_for_the_dot(self):
        self.start(options="speed_adjust")
        c = self.client()
        self.assertEqual(c.cmd("MAIL FROM:<alice@example.test>"), "250 2.1.0 Ok")
        self.assertEqual(c.cmd(RCPT), "250 2.1.5 Ok")
        self.assertTrue(c.cmd("DATA").startswith("354 "))
        c.send("Subject: slow\r\n\r\none\n.\nhalf")
        self.assertEqual(self.peer.sessions, [])
        self.assertEqual(self.inst.queue_ids("incoming"), [])
        c.send("\r\n.\r\n")
        self.assertEqual(c.reply()[-1], "250 2.0.0 Ok: queued as PEER1")
        lines = self.filter_lines()
        self.assertEqual(lines[2:4], ["MAIL FROM:<alice@example.test>", RCPT])
        self.assertEqual(self.peer.messages[0].split("\n")[-3:], ["one", "..", "half"])
        first = self.ingressd_log_fds()
        self.assertEqual(len(first), 1)
        # The filter's verdict on a recipient answers the dot; the log is
        # the same file again.
        self.peer.per_connection += [{}, {"RCPT": "550 5.1.1 no such user"}]
        self.assertEqual(self.transaction(c)[1:], ["250 2.1.5 Ok",
                                                   "354 End data with <CR><LF>.<CR><LF>",
                                                   "550 5.1.1 no such user"])
        self.assertEqual(self.ingressd_log_fds(), first)
        # A client that leaves before the dot never costs a filter session.
        c.cmd("MAIL FROM:<alice@example.test>")
        c.cmd(RCPT)
        c.cmd("DATA")
        c.send("Subject: gone\r\n\r\npartial\r\n")
        c.close()
        self.inst.wait_for_log("disconnect from unknown[127.0.0.1]")
        self.assertEqual(len(self.peer.sessions), 2)


if __name__ == "__main__":
    unittest.main()
