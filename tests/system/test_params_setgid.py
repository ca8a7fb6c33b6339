"""A set-gid program run by an unprivileged user takes a configuration
directory from MAIL_CONFIG only when the default main.cf lists it."""

import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

from system_accounts import accounts_exist

BUILD = os.environ.get("VANTREL_BUILD_DIR", "build")
DRIVER = os.path.join(BUILD, "tools", "params_driver")


def default_config_dir():
    return subprocess.run([DRIVER, "-D"], capture_output=True, text=True,
                          check=True).stdout.strip()


def write_settled(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)
    past = os.stat(path).st_mtime - 10
    os.utime(path, (past, past))


def as_nobody():
    nobody = pwd.getpwnam("nobody")
    os.setgroups([])
    os.setgid(nobody.pw_gid)
    os.setuid(nobody.pw_uid)


@unittest.skipUnless(os.geteuid() == 0 and accounts_exist(),
                     "needs root and the accounts of .ci/create-users")
class SetgidConfigDirTest(unittest.TestCase):
    def setUp(self):
        # Cleanups registered with addCleanup() also run when setUp itself
        # fails part-way, which tearDown() would not.
        self.tmp = tempfile.mkdtemp(prefix="vantrel-setgid-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        os.chmod(self.tmp, 0o755)
        self.conf = os.path.join(self.tmp, "conf")
        os.mkdir(self.conf, 0o755)
        write_settled(os.path.join(self.conf, "main.cf"), "from_conf = yes\n")
        self.sgid_driver = os.path.join(self.tmp, "params_driver")
        shutil.copy(DRIVER, self.sgid_driver)
        os.chown(self.sgid_driver, 0, grp.getgrnam("dropq").gr_gid)
        os.chmod(self.sgid_driver, 0o2755)

        # The built-in directory's main.cf decides; create one for the
        # test only where none exists, and never touch an existing one.
        self.default_dir = default_config_dir()
        self.default_cf = os.path.join(self.default_dir, "main.cf")
        self.created = []
        self.addCleanup(self.remove_created)
        if not os.path.exists(self.default_cf):
            missing = []
            parent = self.default_dir
            while not os.path.exists(parent):
                missing.insert(0, parent)
                parent = os.path.dirname(parent)
            try:
                # Each path is listed as soon as this test made it, so that
                # a failure at any point removes exactly what was made.
                for path in missing:
                    os.mkdir(path, 0o755)
                    self.created.append(path)
                with open(self.default_cf, "x"):
                    self.created.append(self.default_cf)
            except FileExistsError:
                pass  # made meanwhile by someone else: leave it alone
            if self.owns_default_cf():
                write_settled(self.default_cf, "")

    def owns_default_cf(self):
        return self.default_cf in self.created

    def remove_created(self):
        """Removes what setUp created, innermost first, and only that."""
        for path in reversed(self.created):
            try:
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                else:
                    os.unlink(path)
            except FileNotFoundError:
                pass

    def run_driver(self, config_dir, program=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("MAIL_")}
        env["MAIL_CONFIG"] = config_dir
        return subprocess.run([program or self.sgid_driver, "from_conf"], capture_output=True,
                              text=True, env=env, preexec_fn=as_nobody, timeout=60)

    def assert_untrusted(self, r):
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr.splitlines(), [
            "params_driver: error: untrusted configuration directory name: " + self.conf,
            'params_driver: fatal: specify "alternate_config_directories = %s" in %s'
            % (self.conf, self.default_cf),
        ])

    def test_unlisted_directory_is_untrusted(self):
        self.assert_untrusted(self.run_driver(self.conf))

    def test_listed_directories(self):
        if not self.owns_default_cf():
            self.skipTest("%s exists: not changed by tests" % self.default_cf)
        for listing in ("alternate_config_directories = /elsewhere, %s\n" % self.conf,
                        "multi_instance_directories = %s /elsewhere\n" % self.conf):
            with self.subTest(default_main_cf=listing):
                write_settled(self.default_cf, listing)
                r = self.run_driver(self.conf)
                self.assertEqual((r.returncode, r.stdout), (0, "from_conf = yes\n"), r.stderr)

        # Values are compared as written: a $name reference does not count.
        write_settled(self.default_cf, "dir = %s\nalternate_config_directories = $dir\n"
                      % self.conf)
        self.assert_untrusted(self.run_driver(self.conf))

        # The built-in directory itself needs no listing.
        r = self.run_driver(self.default_dir)
        self.assertEqual((r.returncode, r.stdout), (0, "from_conf: not set\n"), r.stderr)

    def test_program_without_set_id_takes_any_directory(self):
        plain = os.path.join(self.tmp, "plain_driver")
        shutil.copy(DRIVER, plain)
        os.chmod(plain, 0o755)
        r = self.run_driver(self.conf, program=plain)
        self.assertEqual((r.returncode, r.stdout), (0, "from_conf = yes\n"), r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
