"""ingressd with cleanup (mini instance): which SMTP clients count as local
(local_header_rewrite_clients), so that their mail gets the missing
headers, and receive_override_options switching cleanup's checks off."""

import os
import smtplib
import time
import unittest

from mail_instance import free_port
from mini_instance import MiniInstance

HOST = "mx.example.test"
ADDED = ("Message-Id", "Date", "From")


class RewriteClientsTest(unittest.TestCase):
    def start(self, header_checks=None, **settings):
        self.port = free_port()
        cf = {"myhostname": HOST, "ingressd_peername_lookup": "no"}
        cf.update(settings)
        inst = MiniInstance(self, main_cf=cf, master_cf=(
            "127.0.0.1:%d inet n - n - - ingressd\n" % self.port))
        if header_checks:
            inst._write_config("header_checks", header_checks)
            inst.write_main_cf(
                header_checks="regexp:" + os.path.join(inst.config_dir, "header_checks"))
        inst.start()
        return inst

    def send(self, inst, source, text="Subject: hi\r\n\r\nbody\r\n"):
        """Sends one message from the source address; returns the reply
        to DATA and the header lines of the queue file."""
        s = smtplib.SMTP("127.0.0.1", self.port, timeout=20, source_address=(source, 0))
        self.addCleanup(s.close)
        s.ehlo("client.example.test")
        s.mail("alice@example.test")
        s.rcpt("bob@" + HOST)
        code, reply = s.data(text)
        s.quit()
        if code != 250:
            return code, None
        queue_id = reply.decode().split()[-1]
        path = inst.queue_file("incoming", queue_id)
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, "no queue file")
            time.sleep(0.05)
        records = [(t, d) for _, t, _, d in inst.dump("incoming", queue_id)]
        types = [t for t, _ in records]
        text = [d for t, d in records[types.index("M") + 1:]]
        return code, [line.split(":")[0] for line in text[:text.index("")]]

    def test_local_clients_get_the_missing_headers(self):
        cases = [
            # settings, client address, local
            ({}, "127.0.0.1", True),
            ({}, "127.0.0.2", False),
            ({"local_header_rewrite_clients": "permit_mynetworks",
              "mynetworks": "127.0.0.2/32"}, "127.0.0.2", True),
            ({"local_header_rewrite_clients": "permit_mynetworks",
              "mynetworks": "127.0.0.1/32"}, "127.0.0.2", False),
            ({"local_header_rewrite_clients": "static:all"}, "127.0.0.2", True),
            ({"local_header_rewrite_clients": "permit_sasl_authenticated, no_such_word"},
             "127.0.0.1", False),
        ]
        for settings, source, local in cases:
            with self.subTest(settings=settings, source=source):
                inst = self.start(**settings)
                code, names = self.send(inst, source)
                self.assertEqual(code, 250)
                for name in ADDED:
                    self.assertEqual(name in names, local, names)
                if "no_such_word" in str(settings):
                    inst.wait_for_log("parameter local_header_rewrite_clients: invalid request: "
                                      "no_such_word")
                inst.stop()

    def test_receive_override_options(self):
        for overrides, code in (("", 550), ("no_header_body_checks", 250)):
            with self.subTest(overrides=overrides):
                inst = self.start(header_checks="/^Subject: spam/ REJECT\n",
                                  receive_override_options=overrides)
                code_got, _ = self.send(inst, "127.0.0.1", "Subject: spam\r\n\r\nbody\r\n")
                self.assertEqual(code_got, code)
                inst.stop()


if __name__ == "__main__":
    unittest.main()
