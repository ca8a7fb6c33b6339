"""cidr tables: first match in file order, dropped lines and their reasons,
IPv4 and IPv6 kept apart, keys that are not addresses, through the table
driver."""

import os
import subprocess
import sys
import tempfile
import unittest

DRIVER = os.path.join(os.environ.get("VANTREL_BUILD_DIR", "build"), "tools", "dict_driver")


def drive(args, requests=""):
    return subprocess.run([DRIVER] + args, input=requests, capture_output=True, text=True,
                          timeout=30)


def gets(*keys):
    return "".join("get %s\n" % k for k in keys)


class CidrTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "cidr")

    def tearDown(self):
        self.tmp.cleanup()

    def lookup(self, text, requests):
        with open(self.path, "w") as f:
            f.write(text)
        r = drive(["cidr:" + self.path], requests)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines(), r.stderr.splitlines()

    def warning(self, line, reason):
        return "dict_driver: warning: cidr map %s, line %d: %s: skipping this rule" % (
            self.path, line, reason)

    def test_first_match_wins(self):
        out, err = self.lookup("192.168.0.0/16 A\n192.168.1.0/24 B\n0.0.0.0/0 any  \n",
                               gets("192.168.1.5", "192.169.0.1"))
        self.assertEqual(out, ["192.168.1.5=A", "192.169.0.1=any"])
        self.assertEqual(err, [])

    def test_dropped_lines(self):
        out, err = self.lookup("# comment\n"
                               "10.1.2.3/8 OK\n"
                               "10.0.0.1\n"
                               "10.0.0.0/33 big\n"
                               "[2001:db8::/32 open\n"
                               "10.0.0.0/8 ten\n",
                               gets("10.1.2.3"))
        self.assertEqual(out, ["10.1.2.3=ten"])
        self.assertEqual(err, [
            self.warning(2, 'non-null host address bits in "10.1.2.3/8", '
                            'perhaps you should use "10.0.0.0/8" instead'),
            self.warning(3, "no lookup result"),
            self.warning(4, 'bad net/mask pattern: "10.0.0.0/33"'),
            self.warning(5, "missing ']' character after \"[2001:db8::/32\""),
        ])

    def test_families_apart(self):
        text = "0.0.0.0/0 v4\n[2001:db8::]/32 brackets\n2001:db8::/32 plain\n::/0 v6\n"
        out, _ = self.lookup(text, gets("2001:db8::1", "2001:db9::1", "10.0.0.1"))
        self.assertEqual(out, ["2001:db8::1=brackets", "2001:db9::1=v6", "10.0.0.1=v4"])
        out, _ = self.lookup("2001:db8::/32 plain\n", gets("2001:db8:ffff::1"))
        self.assertEqual(out, ["2001:db8:ffff::1=plain"])
        out, _ = self.lookup("0.0.0.0/0 v4\n", gets("::1", "::ffff:10.0.0.1"))
        self.assertEqual(out, ["::1: not found", "::ffff:10.0.0.1: not found"])

    def test_keys_and_plain_addresses(self):
        out, err = self.lookup("10.0.0.1 one\n2001:db8::1 six\n",
                               gets("10.0.0.1", "10.0.0.2", "2001:db8::1", "2001:db8::2",
                                    "mail.example.com", "10.0.0.1.example"))
        self.assertEqual(out, ["10.0.0.1=one", "10.0.0.2: not found", "2001:db8::1=six",
                               "2001:db8::2: not found", "mail.example.com: not found",
                               "10.0.0.1.example: not found"])
        self.assertEqual(err, [])

    def test_surrogates(self):
        with open(self.path, "w") as f:
            f.write("10.0.0.0/8 x\n")
        r = drive(["-s", "-w", "cidr:" + self.path], gets("10.0.0.1"))
        self.assertEqual(r.stdout, "10.0.0.1: error\n")
        self.assertIn("cidr:%s map requires O_RDONLY access mode" % self.path, r.stderr)
        missing = os.path.join(self.tmp.name, "missing")
        r = drive(["-s", "cidr:" + missing], gets("10.0.0.1"))
        self.assertEqual(r.stdout, "10.0.0.1: error\n")
        self.assertIn("error: open %s: No such file or directory" % missing, r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
