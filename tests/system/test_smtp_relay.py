"""Mail between two instances: the first receives a message by SMTP and
its SMTP client hands it, by MX lookup or through relayhost, to the second
instance's ingressd on 127.0.0.2:25, which delivers it to a maildir. Both
masters share one network namespace, where DnsPeer answers for both."""

import os
import smtplib
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from dns_peer import DnsPeer, network_namespace  # noqa: E402
from mail_instance import wait_until  # noqa: E402
from mini_instance import SERVICE_LINES, MiniInstance  # noqa: E402
from system_accounts import add_test_user, maildir_messages  # noqa: E402

QUICK = {"queue_run_delay": "1s", "minimal_backoff_time": "1s", "maximal_backoff_time": "2s"}
RESOLVER = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class TwoInstances(unittest.TestCase):

    def setUp(self):
        sender = {"myhostname": "a.sender.test", "mydestination": "$myhostname",
                  "inet_interfaces": "127.0.0.1", "mynetworks": "127.0.0.0/8",
                  "ingressd_peername_lookup": "no", "hash_queue_names": "flush"}
        sender.update(QUICK)
        self.first = MiniInstance(
            self, services=("cleanup", "rewrited", "schedd", "bounce"), main_cf=sender,
            master_cf="127.0.0.1:25 inet n - n - - ingressd\nsmtp unix - - n - - smtp\n")
        self.dns = DnsPeer(self.first, ["mx-host=remote.test,mx.remote.test,10",
                                        "host-record=mx.remote.test,127.0.0.2"],
                           local=["test"], options="timeout:1 attempts:1")
        self.first.start()
        self.dns.start()
        self.netns = self.first.network_namespace()
        # The second instance's own interface address, on the loopback.
        subprocess.run(["nsenter", "--net=" + self.netns, "ip", "addr", "add", "127.0.0.2/8",
                        "dev", "lo"], check=True)
        self.second = self.start_second()

    def start_second(self, services=("cleanup", "rewrited", "schedd", "local", "bounce")):
        receiver = {"myhostname": "mx.remote.test", "mydestination": "remote.test",
                    "inet_interfaces": "127.0.0.2", "home_mailbox": "Maildir/",
                    "alias_maps": "", "biff": "no", "ingressd_peername_lookup": "no"}
        second = MiniInstance(
            self, services=services,
            main_cf=receiver, master_cf="127.0.0.2:25 inet n - n - - ingressd\n")
        second.join_network(self.first)
        second.bind_file("/etc/resolv.conf", RESOLVER)
        if not hasattr(self, "user"):
            self.user = add_test_user(self, second, "rmt%d" % os.getpid())
        return second

    def send(self, rcpt):
        with network_namespace(self.netns):
            client = smtplib.SMTP("127.0.0.1", 25, timeout=30)
        with client:
            client.sendmail("alice@a.sender.test", [rcpt],
                            "Subject: across\r\n\r\nhello there\r\n")

    def messages(self):
        return maildir_messages(self.user.pw_dir)

    def test_mail_crosses_by_mx_lookup(self):
        self.second.start()
        self.send("%s@remote.test" % self.user.pw_name)
        wait_until(self.messages, 60, "mail in the second instance's maildir")
        text, = self.messages()
        self.assertIn("hello there", text)
        received = [l for l in text.splitlines() if l.startswith("Received: ")]
        self.assertEqual(len(received), 2, text)
        self.assertIn("by mx.remote.test", received[0] + text)
        self.assertIn("by a.sender.test", text)
        line, = self.first.wait_for_log("status=sent", timeout=30)
        self.assertIn("relay=mx.remote.test[127.0.0.2]:25", line)
        self.assertIn("250 2.0.0 Ok: queued as", line)

    def test_content_arrives_as_sent(self):
        # A receiver that keeps what it gets in incoming, for its records.
        self.second = self.start_second(services=("cleanup", "rewrited"))
        self.second.start()
        header = "X-Long: " + "h" * 990
        body = ["x" * 2500, ".", "..", "caf\u00e9 cr\u00e8me"]
        message = "\r\n".join(["Subject: content", header, ""] + body) + "\r\n"
        with network_namespace(self.netns):
            client = smtplib.SMTP("127.0.0.1", 25, timeout=30)
        with client:
            client.sendmail("alice@a.sender.test", ["%s@remote.test" % self.user.pw_name],
                            message.encode("utf-8"), mail_options=["BODY=8BITMIME"])
        self.first.wait_for_log("status=sent", timeout=60)
        qid, = self.second.queue_ids("incoming")
        records = self.second.dump("incoming", qid, follow=True)
        lines = [r[3] for r in records if r[1] == "N"]
        self.assertIn(header, lines)
        got = lines[lines.index("") + 1:]
        self.assertEqual(got, ["x" * 998, " " + "x" * 997, " " + "x" * 505, ".", "..",
                               "caf\\xC3\\xA9 cr\\xC3\\xA8me"])
        # The relay announced the 8-bit body (BODY=8BITMIME) and sent it as is.
        self.assertIn("encoding=8bit", [r[3] for r in records if r[1] == "A"])

    def test_relayhost_without_mx_lookup(self):
        self.first.write_main_cf(relayhost="[127.0.0.2]")
        self.second.start()
        self.send("%s@remote.test" % self.user.pw_name)
        wait_until(self.messages, 60, "mail in the second instance's maildir")
        line, = self.first.wait_for_log("status=sent", timeout=30)
        self.assertIn("relay=127.0.0.2[127.0.0.2]:25", line)
        with open(os.path.join(self.first.root, "dns.log")) as f:
            self.assertNotIn("query[MX] remote.test", f.read())

    def test_receiver_down_then_up(self):
        self.send("%s@remote.test" % self.user.pw_name)
        line, = self.first.wait_for_log("status=deferred", timeout=30)
        self.assertIn("dsn=4.4.1", line)
        self.assertIn("connect to mx.remote.test[127.0.0.2]:25: Connection refused", line)
        self.second.start()
        wait_until(self.messages, 60, "mail in the second instance's maildir")
        self.first.wait_for_log("status=sent", timeout=30)


if __name__ == "__main__":
    unittest.main()
