"""mapgen on dbm tables in a temporary directory, as root and as nobody:
the source format, the query, delete and list modes over several tables,
message queries, the option conflicts, incremental builds, duplicates,
null bytes as seen by bare ndbm fetches, and the owner and mode of a
table built by the super-user from another user's file."""

import os
import pwd
import stat
import subprocess
import unittest

from mail_instance import TOOLS_DIR, clean_environment
from mini_instance import MYHOSTNAME, MiniInstance

DBM_RAW = os.path.abspath(os.path.join(TOOLS_DIR, "dbm_raw"))

SOURCE = b"""# a comment
plain value
spaced  \t  value two  \t
lonely
alias: stored anyway
Folded  Mixed
cont first
  second
"""


class MapgenCase(unittest.TestCase):

    def setUp(self):
        self.inst = MiniInstance(self, services=())
        self.dir = os.path.join(self.inst.root, "tables")
        os.mkdir(self.dir)
        nobody = pwd.getpwnam("nobody")
        os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)

    def run_tool(self, name, args, input=b"", user="root", timeout=30):
        argv = [os.path.join(self.inst.daemon_dir, name), "-c", self.inst.config_dir]
        return self.inst.run_as(user, argv + list(args), input=input, timeout=timeout,
                                cwd=self.dir)

    def mapgen(self, *args, input=b"", user="root"):
        return self.run_tool("mapgen", args, input=input, user=user)

    def write(self, name, data, owner=None, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        if owner is not None:
            pw = pwd.getpwnam(owner)
            os.chown(path, pw.pw_uid, pw.pw_gid)
        return name

    def build(self, name, data, *args, user="root"):
        self.write(name, data, owner=user)
        r = self.mapgen(*args, name, user=user)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def raw_fetch(self, name, keys):
        r = subprocess.run([DBM_RAW, "fetch", os.path.join(self.dir, name)],
                           input="".join(k + "\n" for k in keys).encode(), capture_output=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode().splitlines()


class SourceAndModes(MapgenCase):

    def test_source_format(self):
        for user in ("root", "nobody"):
            with self.subTest(user=user):
                src = "src-" + user
                r = self.build(src, SOURCE, user=user)
                err = r.stderr.decode()
                self.assertIn("warning: " + src + ", line 4: expected format: key whitespace value", err)
                self.assertIn("warning: " + src + ', line 5: record is in "key: value" format; is this'
                              ' an alias file?', err)
                r = self.mapgen("-q", "-", src, user=user,
                                input=b"plain\nspaced\nlonely\nalias:\nFOLDED\ncont\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, b"plain\tvalue\nspaced\tvalue two\n"
                                 b"alias:\tstored anyway\nFOLDED\tMixed\n"
                                 b"cont\tfirst  second\n")
                r = self.mapgen("-q", "lonely", src, user=user)
                self.assertEqual((r.returncode, r.stdout), (1, b""))

    def test_three_tables(self):
        for user in ("root", "nobody"):
            with self.subTest(user=user):
                tables = tuple("t%d-%s" % (n, user) for n in (1, 2, 3))
                self.build(tables[0], b"one first\n", user=user)
                self.build(tables[1], b"two second\nshared from2\n", user=user)
                self.build(tables[2], b"shared from3\nlast third\n", user=user)
                r = self.mapgen("-q", "shared", *tables, user=user)
                self.assertEqual((r.returncode, r.stdout), (0, b"from2\n"))
                r = self.mapgen("-q", "none", *tables, user=user)
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                r = self.mapgen("-s", *tables[1:], user=user)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(r.stdout.splitlines()),
                                 [b"shared\tfrom2", b"two\tsecond"])
                r = self.mapgen("-d", "shared", *tables, user=user)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = self.mapgen("-q", "shared", *tables, user=user)
                self.assertEqual(r.returncode, 1)
                r = self.mapgen("-d", "shared", *tables, user=user)
                self.assertEqual(r.returncode, 1)
                r = self.mapgen("-d", "-", *tables, user=user, input=b"one\nlast\nnone\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                r = self.mapgen("-q", "-", *tables, user=user, input=b"one\ntwo\nlast\n")
                self.assertEqual(r.stdout, b"two\tsecond\n")

    def test_message_queries(self):
        self.build("hdr", b"x-top:one top\nx-part:inner part\nbodykey body\n")
        message = (b"X-Top:one\nMIME-Version: 1.0\n"
                   b"Content-Type: multipart/mixed; boundary=BB\n\nbodykey\n--BB\n"
                   b"X-Part:inner\n\nbodykey\n--BB--\n")
        cases = [
            (("-h",), b"X-Top:one\ttop\n"),
            (("-h", "-b"), b"X-Top:one\ttop\nbodykey\tbody\nX-Part:inner\tpart\n"
                           b"bodykey\tbody\n"),
            (("-h", "-m"), b"X-Top:one\ttop\nX-Part:inner\tpart\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                r = self.mapgen("-q", "-", *args, "hdr", input=message)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, expected)
        # With -h alone, reading ends with the header section: mapgen
        # finishes while its input is still open.
        argv = self.inst._namespace_wrap([os.path.join(self.inst.daemon_dir, "mapgen"), "-c",
                                          self.inst.config_dir, "-q", "-", "-h", "hdr"])
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.dir, env=clean_environment())
        try:
            proc.stdin.write(b"X-Top:one\n\nbodykey\n")
            proc.stdin.flush()
            self.assertEqual(proc.wait(timeout=20), 0)
            self.assertEqual(proc.stdout.read(), b"X-Top:one\ttop\n")
        finally:
            proc.stdin.close()
            proc.stderr.close()
            proc.stdout.close()

    def test_empty_value_warnings(self):
        r = subprocess.run([DBM_RAW, "store", os.path.join(self.dir, "raw")],
                           input=b"empty\t\nfull\tyes\n", capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        for args in (("-q", "empty"), ("-q", "-"), ("-s",)):
            with self.subTest(args=args):
                r = self.mapgen(*args, "raw", input=b"empty\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                err = r.stderr.decode()
                self.assertIn("table dbm:raw: key empty: empty string result is not allowed", err)
                self.assertIn("table dbm:raw should return NO RESULT in case of NOT FOUND", err)

    def test_usage_errors(self):
        self.build("t", b"a b\n")
        cases = [
            (("-q", "a", "-d", "b", "t"), "specify only one of -s -q or -d"),
            (("-s", "-q", "a", "t"), "specify only one of -s -q or -d"),
            (("-d", "a", "-s", "t"), "specify only one of -s or -q or -d"),
            (("-h", "t"), 'specify -b -h or -m only with "-q -"'),
            (("-h", "-q", "a", "t"), 'specify -b -h or -m only with "-q -"'),
            (("proxy:t",), "can't create maps via the proxy service"),
            (("-s", "proxy:t"), "can't sequence maps via the proxy service"),
            (("nosuch",), "open nosuch: No such file or directory"),
            (("-q", "a"), "usage: mapgen [-Nfinoprsvw]"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.mapgen(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr.decode())
        r = self.mapgen("-s")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""))


class BuildFlags(MapgenCase):

    def test_incremental_build_keeps_old_entries(self):
        self.build("t", b"old entry\n")
        r = self.mapgen("-i", "t", input=b"new one\nold replaced\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.mapgen("-q", "-", "t", input=b"old\nnew\n")
        self.assertEqual(r.stdout, b"old\tentry\nnew\tone\n")

    def test_duplicates(self):
        cases = [((), b"one", True), (("-r",), b"two", False), (("-w",), b"one", False)]
        for args, value, warned in cases:
            with self.subTest(args=args):
                r = self.build("t", b"dup one\ndup two\n", *args)
                self.assertEqual(b"duplicate" in r.stderr, warned, r.stderr)
                self.assertEqual(self.mapgen("-q", "dup", "t").stdout, value + b"\n")

    def test_null_bytes_as_flagged(self):
        for args, expected in [(("-N",), "1 v"), (("-n",), "0 v"), ((), "1 v")]:
            with self.subTest(args=args):
                self.build("t", b"k v\n", *args)
                self.assertEqual(self.raw_fetch("t", ["k"]), [expected])
                self.assertEqual(self.mapgen("-q", "k", "t").stdout, b"v\n")

    def test_root_build_takes_the_source_owner_and_mode(self):
        nobody = pwd.getpwnam("nobody")
        self.write("owned", b"k v\n", owner="nobody", mode=0o640)
        r = self.mapgen("owned")
        self.assertEqual(r.returncode, 0, r.stderr)
        for suffix in (".dir", ".pag"):
            path = os.path.join(self.dir, "owned" + suffix)
            if not os.path.exists(path):
                continue
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                             (nobody.pw_uid, nobody.pw_gid, 0o640), suffix)
        self.assertEqual(self.mapgen("-q", "k", "owned").stdout, b"v\n")


ALIASES = b"""postmaster: root
a@b: x
a, b: x
"quoted name": someone
commented: user (a comment)
"""


class Aliasgen(MapgenCase):
    """aliasgen: the same engine with the alias-file parser."""

    def aliasgen(self, *args, input=b"", user="root"):
        return self.run_tool("aliasgen", args, input=input, user=user)

    def listing(self, name):
        r = self.aliasgen("-s", name)
        self.assertEqual(r.returncode, 0, r.stderr)
        return dict(line.split(":\t", 1) for line in r.stdout.decode().splitlines())

    def test_alias_source_and_end_records(self):
        for user in ("root", "nobody"):
            with self.subTest(user=user):
                name = "aliases-" + user
                self.write(name, ALIASES, owner=user)
                r = self.aliasgen(name, user=user)
                self.assertEqual(r.returncode, 0, r.stderr)
                err = r.stderr.decode()
                self.assertIn("warning: %s, line 2: name must be local" % name, err)
                self.assertIn("warning: %s, line 3: need name:value pair" % name, err)
                r = self.aliasgen("-q", "-", name, user=user,
                                  input=b"postmaster\nquoted name\ncommented\na\n")
                self.assertEqual(r.stdout, b"postmaster:\troot\nquoted name:\tsomeone\n"
                                 b"commented:\tuser (a comment)\n")
                self.assertEqual(self.aliasgen("-q", "postmaster", name).stdout, b"root\n")
                # Keys are folded up to the time stamp; lookups fold too.
                entries = {k.lower(): v for k, v in self.listing(name).items()}
                self.assertEqual(entries["@"], "@")
                self.assertRegex(entries["yp_last_modified"], r"^\d{10}$")
                self.assertEqual(entries["yp_master_name"], MYHOSTNAME)
                r = self.aliasgen("-q", "YP_LAST_MODIFIED", name)
                self.assertRegex(r.stdout.decode(), r"^\d{10}\n$")
                self.assertEqual(self.raw_fetch(name, ["postmaster", "@", "YP_LAST_MODIFIED",
                                                       "YP_MASTER_NAME"])[::3],
                                 ["1 root", "0 " + MYHOSTNAME])

    def test_incremental_build_replaces_the_marker_silently(self):
        self.write("aliases", b"postmaster: root\n")
        self.assertEqual(self.aliasgen("aliases").returncode, 0)
        r = self.aliasgen("-i", "aliases", input=b"extra: someone\n")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        entries = self.listing("aliases")
        self.assertEqual((entries["postmaster"], entries["extra"], entries["@"]),
                         ("root", "someone", "@"))

    def test_newaliases_builds_every_alias_database(self):
        self.write("one", b"postmaster: root\n")
        self.write("two", b"abuse: postmaster\n")
        self.inst.write_main_cf(alias_database="dbm:%s/one, dbm:%s/two" % (self.dir, self.dir))
        newaliases = os.path.join(self.inst.root, "newaliases")
        os.symlink(os.path.join(self.inst.daemon_dir, "mailsubmit"), newaliases)
        r = self.inst.run_as("root", [newaliases], timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.aliasgen("-q", "postmaster", "one").stdout, b"root\n")
        self.assertEqual(self.aliasgen("-q", "abuse", "two").stdout, b"postmaster\n")


if __name__ == "__main__":
    unittest.main()
