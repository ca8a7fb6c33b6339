"""Lookup tables that cannot be opened: fatal in commands, surrogates that
fail every access with a retry error in service programs."""

import os
import subprocess
import sys
import tempfile
import unittest

DRIVER = os.path.join(os.environ.get("VANTREL_BUILD_DIR", "build"), "tools", "dict_driver")


def drive(args, requests=""):
    return subprocess.run([DRIVER] + args, input=requests, capture_output=True, text=True,
                          timeout=30)


class SurrogateTest(unittest.TestCase):
    def test_command_mode_is_fatal(self):
        for table_name, reason in [
            ("btree:/data/x", "unsupported dictionary type: btree"),
            ("unix:shadow", "unknown table: unix:shadow"),
            ("texthash:/nonexistent/t", "open database /nonexistent/t: No such file or directory"),
        ]:
            with self.subTest(table_name=table_name):
                r = drive([table_name], "get k\n")
                self.assertEqual(r.returncode, 1)
                self.assertIn("fatal: " + reason, r.stderr)
                self.assertEqual(r.stdout, "")

    def test_service_mode_defers(self):
        for table_name, reason in [
            ("btree:/data/x", "unsupported dictionary type: btree"),
            ("unix:shadow", "unknown table: unix:shadow"),
            ("texthash:/nonexistent/t", "open database /nonexistent/t: No such file or directory"),
        ]:
            with self.subTest(table_name=table_name):
                r = drive(["-s", table_name], "get k\nget other\nfirst\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "k: error\nother: error\nerror\n")
                lines = r.stderr.splitlines()
                self.assertEqual(lines[0], "dict_driver: error: " + reason)
                warning = "dict_driver: warning: %s is unavailable. %s" % (table_name, reason)
                self.assertEqual(lines[1:], [warning] * 3)

    def test_write_access_of_surrogates(self):
        # Read-only: update keeps the fatal default.
        r = drive(["-s", "btree:/data/x"], "put k v\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("fatal: table btree:/data/x: update operation is not supported", r.stderr)
        # Read-write: update and delete fail with the retry error.
        r = drive(["-s", "-w", "btree:/data/x"], "put k v\ndel k\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "k: error\nk: error\n")

    def test_wrong_mode_for_read_only_types(self):
        r = drive(["-s", "-w", "unix:passwd.byname"], "get root\n")
        self.assertEqual(r.stdout, "root: error\n")
        self.assertIn("error: unix:passwd.byname map requires O_RDONLY access mode", r.stderr)

    def test_debug_wrapper_logs_lookups(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "table")
            with open(path, "w") as f:
                f.write("k v\n")
            os.utime(path, (0, 0))
            r = drive(["-f", "debug", "texthash:" + path], "get k\nget x\n")
            self.assertEqual(r.stdout, "k=v\nx: not found\n")
            self.assertIn('dict_driver: texthash:%s lookup: "k" = "v"' % path, r.stderr)
            self.assertIn('dict_driver: texthash:%s lookup: "x" = "not_found"' % path, r.stderr)

            # Never for a table that holds secrets.
            r = drive(["-f", "debug,secret", "texthash:" + path], "get k\n")
            self.assertEqual(r.stdout, "k=v\n")
            self.assertNotIn("lookup:", r.stderr)
            self.assertIn("table holds secrets -- ignoring the \"debug\" flag", r.stderr)

        r = drive(["-s", "-f", "debug", "btree:/x"], "get k\n")
        self.assertIn('dict_driver: btree:/x lookup: "k" = "error"', r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
