"""The README's main-job command (tests/demo) on the built tree: it must
post one message with mailsubmit as the demo account, send one by SMTP,
and print both from the temporary account's maildir, leaving neither the
account nor the tree behind."""

import os
import pwd
import re
import subprocess
import unittest

from system_accounts import accounts_exist

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


@unittest.skipUnless(os.geteuid() == 0, "needs root")
@unittest.skipUnless(accounts_exist(), "accounts missing: run .ci/create-users")
class DemoTest(unittest.TestCase):

    def test_demo_delivers_both_messages_to_the_maildir(self):
        r = subprocess.run(["bash", os.path.join(TOP, "tests", "demo")],
                           capture_output=True, text=True, timeout=240)
        out = r.stdout
        self.assertEqual(r.returncode, 0, out + r.stderr)
        self.assertRegex(out, r"posted with mailsubmit as \S+\n")
        self.assertRegex(out, r"sent by SMTP to ingressd: 250 2\.0\.0 Ok: queued as [0-9A-F]+\n")
        account = re.search(r"account (\S+)", out).group(1)
        root = re.search(r"instance in (\S+),", out).group(1)
        printed = re.findall(r"==> \S+/home-%s/Maildir/new/(\S+) <==" % account, out)
        self.assertEqual(len(printed), 2, out)
        self.assertIn("Subject: posted with mailsubmit\n", out)
        uid = re.search(r"Received: by \S+ \(Vantrel, from userid (\d+)\)\n", out)
        self.assertIsNotNone(uid, out)
        self.assertIn("Subject: sent by SMTP\n", out)
        self.assertEqual(out.count("Delivered-To: %s@" % account), 2, out)
        self.assertIn("both messages delivered, the queue is empty", out)
        with self.assertRaises(KeyError):
            pwd.getpwnam(account)
        self.assertFalse(os.path.exists(root))


if __name__ == "__main__":
    unittest.main()
