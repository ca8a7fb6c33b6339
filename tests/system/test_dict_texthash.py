"""texthash tables: line format warnings, duplicate rules, folding and
sequencing, through the table driver."""

import os
import subprocess
import sys
import tempfile
import unittest

DRIVER = os.path.join(os.environ.get("VANTREL_BUILD_DIR", "build"), "tools", "dict_driver")


def drive(args, requests=""):
    return subprocess.run([DRIVER] + args, input=requests, capture_output=True, text=True,
                          timeout=30)


class TexthashTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "table")

    def tearDown(self):
        self.tmp.cleanup()

    def table(self, text):
        with open(self.path, "w") as f:
            f.write(text)
        os.utime(self.path, (0, 0))  # not fresh: read once, no pause
        return "texthash:" + self.path

    def test_line_format_warnings(self):
        table_name = self.table("# comment\n"
                          "alias: target\n"
                          "lonely\n"
                          "key value  with blanks  \n"
                          "long first\n"
                          "\tcontinued\n")
        r = drive([table_name], "get alias:\nget alias\nget lonely\nget key\nget long\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            "alias:=target", "alias: not found", "lonely: not found",
            "key=value  with blanks", "long=first\tcontinued"])
        self.assertEqual(r.stderr.splitlines(), [
            'dict_driver: warning: %s, line 2: record is in "key: value" format; '
            "is this an alias file?" % self.path,
            "dict_driver: warning: %s, line 3: expected format: key whitespace value "
            "-- ignoring this line" % self.path,
        ])

    def test_duplicate_rules(self):
        table_name = self.table("k first\nother x\nk second\n")
        r = drive([table_name], "get k\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn('fatal: %s, line 3: duplicate entry: "k"' % self.path, r.stderr)
        self.assertEqual(r.stdout, "")

        for flags, value, warned in [("warn_dup", "first", True),
                                     ("ignore_dup", "first", False),
                                     ("replace", "second", False),
                                     ("ignore_dup,replace", "first", False)]:
            with self.subTest(flags=flags):
                r = drive(["-f", flags, table_name], "get k\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "k=%s\n" % value)
                self.assertEqual('duplicate entry: "k"' in r.stderr, warned, r.stderr)

    def test_fold_and_sequence(self):
        table_name = self.table("Alpha 1\nbeta 2\n")
        r = drive(["-f", "fold_fix", table_name], "get ALPHA\nget alpha\nget Beta\n")
        self.assertEqual(r.stdout, "ALPHA=1\nalpha=1\nBeta=2\n")
        r = drive([table_name], "get alpha\nget Alpha\n")
        self.assertEqual(r.stdout, "alpha: not found\nAlpha=1\n")

        r = drive([table_name], "first\nnext\nnext\nnext\nfirst\n")
        lines = r.stdout.splitlines()
        self.assertEqual(sorted(lines[:2]), ["Alpha=1", "beta=2"])
        self.assertEqual(lines[2:4], ["end", "end"])
        self.assertEqual(lines[4], lines[0])

    def test_read_only(self):
        table_name = self.table("k v\n")
        r = drive([table_name], "put k w\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("update operation is not supported", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
