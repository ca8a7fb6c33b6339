"""The unix table type answers from the real password and group
databases in the documented formats."""

import grp
import os
import pwd
import subprocess
import sys
import unittest

DRIVER = os.path.join(os.environ.get("VANTREL_BUILD_DIR", "build"), "tools", "dict_driver")


def drive(args, requests=""):
    return subprocess.run([DRIVER] + args, input=requests, capture_output=True, text=True,
                          timeout=30)


class UnixTableTest(unittest.TestCase):
    def test_passwd_entries(self):
        users = pwd.getpwall()[:30]
        requests = "".join("get %s\n" % u.pw_name for u in users) + "get no-such-user-0x\n"
        r = drive(["unix:passwd.byname"], requests)
        self.assertEqual(r.returncode, 0, r.stderr)
        want = ["%s=%s:%s:%d:%d:%s:%s:%s" % (u.pw_name, u.pw_name, u.pw_passwd, u.pw_uid,
                                            u.pw_gid, u.pw_gecos, u.pw_dir, u.pw_shell)
                for u in users]
        want.append("no-such-user-0x: not found")
        self.assertEqual(r.stdout.splitlines(), want)
        self.assertEqual(r.stderr, "")

    def test_group_entries(self):
        groups = grp.getgrall()[:60]
        requests = "".join("get %s\n" % g.gr_name for g in groups) + "get no-such-group-0x\n"
        r = drive(["unix:group.byname"], requests)
        self.assertEqual(r.returncode, 0, r.stderr)
        want = ["%s=%s:%s:%d:%s" % (g.gr_name, g.gr_name, g.gr_passwd, g.gr_gid,
                                    ",".join(g.gr_mem)) for g in groups]
        want.append("no-such-group-0x: not found")
        self.assertEqual(r.stdout.splitlines(), want)

    def test_fold_fix_and_read_only(self):
        root = pwd.getpwuid(0).pw_name
        r = drive(["-f", "fold_fix", "unix:passwd.byname"], "get %s\n" % root.upper())
        self.assertTrue(r.stdout.startswith(root.upper() + "=" + root + ":"), r.stdout)
        r = drive(["unix:passwd.byname"], "put %s x\n" % root)
        self.assertEqual(r.returncode, 1)
        self.assertIn("update operation is not supported", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
