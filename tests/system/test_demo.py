"""The README's main-job command (tests/demo) on the built tree: it must
post one message through the public cleanup service, send one by SMTP,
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

    def test_demo_queues_both_messages(self):
        r = subprocess.run(["bash", os.path.join(TOP, "tests", "demo"), "--queue-only"],
                           capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"posted through public/cleanup as [0-9A-F]+\n")
        self.assertRegex(r.stdout, r"sent by SMTP to ingressd: 250 2\.0\.0 Ok: queued as [0-9A-F]+\n")
        self.assertIn("both messages are in the queue", r.stdout)
        account = re.search(r"account (\S+)", r.stdout).group(1)
        root = re.search(r"instance in (\S+),", r.stdout).group(1)
        with self.assertRaises(KeyError):
            pwd.getpwnam(account)
        self.assertFalse(os.path.exists(root))


if __name__ == "__main__":
    unittest.main()
