"""dbm tables across processes: a long-running reader sees what separate
writer processes store, locked or not; unusable databases, through the
table driver."""

import os
import subprocess
import sys
import tempfile
import unittest

DRIVER = os.path.join(os.environ.get("VANTREL_BUILD_DIR", "build"), "tools", "dict_driver")


def drive(args, requests=""):
    return subprocess.run([DRIVER] + args, input=requests, capture_output=True, text=True,
                          timeout=30)


class Reader:
    """A driver that stays up and answers one request at a time."""

    def __init__(self, args):
        self.proc = subprocess.Popen([DRIVER] + args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def ask(self, request):
        self.proc.stdin.write(request + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, err


class DbmTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "aliases")
        self.table = "dbm:" + self.path

    def tearDown(self):
        self.tmp.cleanup()

    def test_reader_sees_other_writers(self):
        for flags in ["replace", "replace,lock"]:
            with self.subTest(flags=flags):
                r = drive(["-w", "-f", flags, self.table], "put postmaster root\n")
                self.assertEqual(r.stdout, "postmaster: success\n", r.stderr)
                reader = Reader(["-f", flags.replace("replace", "fold_fix"), self.table])
                self.assertEqual(reader.ask("get Postmaster"), "Postmaster=root")
                self.assertEqual(reader.ask("get abuse"), "abuse: not found")

                requests = "put abuse admin\nput postmaster admin\n"
                requests += "".join("put user%d u\n" % i for i in range(200))
                r = drive(["-w", "-f", flags, self.table], requests)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(reader.ask("get abuse"), "abuse=admin")
                self.assertEqual(reader.ask("get postmaster"), "postmaster=admin")
                self.assertEqual(reader.ask("get user199"), "user199=u")

                r = drive(["-w", "-f", flags, self.table], "del abuse\ndel abuse\n")
                self.assertEqual(r.stdout, "abuse: success\nabuse: failed\n")
                self.assertEqual(reader.ask("get abuse"), "abuse: not found")
                code, err = reader.close()
                self.assertEqual((code, err), (0, ""))
                os.unlink(self.path + ".dir")
                os.unlink(self.path + ".pag")

    def test_unusable_database(self):
        r = drive([self.table], "get k\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("fatal: open database %s.{dir,pag}: No such file or directory" % self.path,
                      r.stderr)
        r = drive(["-s", "-f", "lock", self.table], "get k\n")
        self.assertEqual(r.stdout, "k: error\n")
        self.assertIn("error: open database %s.dir: No such file or directory" % self.path,
                      r.stderr)
        self.assertIn("warning: %s is unavailable. open database %s.dir: "
                      "No such file or directory" % (self.table, self.path), r.stderr)

    def test_duplicates_in_a_command(self):
        r = drive(["-w", self.table], "put k v\nput k w\n")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "k: success\n")
        self.assertIn('fatal: %s: duplicate entry: "k"' % self.path, r.stderr)
        r = drive(["-w", "-f", "warn_dup", self.table], "put k w\nget k\n")
        self.assertEqual(r.stdout, "k: failed\nk=v\n")
        self.assertIn('warning: %s: duplicate entry: "k"' % self.path, r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
