"""Start-up of every program: main.cf is read, parameters are expanded and
checked, and bad settings stop the program with a precise message."""

import ipaddress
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


def clean_env(config_dir):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MAIL_")}
    env["MAIL_CONFIG"] = config_dir
    return env


class ConfigDir:
    """A temporary configuration directory with a main.cf."""

    def __init__(self, text):
        self.path = tempfile.mkdtemp(prefix="vantrel-params-")
        try:
            os.chmod(self.path, 0o755)
            self.write(text)
        except BaseException:
            self.close()
            raise

    def write(self, text):
        with open(os.path.join(self.path, "main.cf"), "w") as f:
            f.write(text)
        os.chmod(os.path.join(self.path, "main.cf"), 0o644)
        # A main.cf written within the last second is read again until it
        # has settled; date it back to keep the tests quick.
        past = os.stat(os.path.join(self.path, "main.cf")).st_mtime - 10
        os.utime(os.path.join(self.path, "main.cf"), (past, past))

    def run(self, args):
        return subprocess.run([DRIVER] + args, capture_output=True, text=True,
                              env=clean_env(self.path), timeout=60)

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


@unittest.skipUnless(accounts_exist(), "accounts missing: run .ci/create-users")
class ParamsTest(unittest.TestCase):
    def setUp(self):
        self.conf = ConfigDir("")
        self.addCleanup(self.conf.close)

    def drive(self, text, args=()):
        self.conf.write(text)
        return self.conf.run(list(args))

    def assert_fatal(self, text, message):
        r = self.drive(text)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr.splitlines()[-1], "params_driver: fatal: " + message)

    def test_prints_expanded_values(self):
        r = self.drive("myhostname = mx.example.com\n"
                       "mydomain = example.com\n"
                       "greeting = ${missing:hello} $mail_name at ${myhostname}\n"
                       "  (continued)\n"
                       "cost = $$5\n",
                       ["greeting", "cost", "myorigin", "mydestination", "relay_domains",
                        "config_directory", "max_use", "ipc_timeout", "unset_thing"])
        self.assertEqual(r.returncode, 0, r.stderr)
        dest = "mx.example.com, localhost.example.com, localhost"
        self.assertEqual(r.stdout.splitlines(), [
            "greeting = hello Vantrel at mx.example.com  (continued)",
            "cost = $5",
            "myorigin = mx.example.com",
            "mydestination = " + dest,
            "relay_domains = " + dest,
            "config_directory = " + self.conf.path,
            "max_use = 100",
            "ipc_timeout = 3600s",
            "unset_thing: not set",
        ])
        self.assertEqual(r.stderr, "")

    def test_bad_settings_are_fatal(self):
        cases = [
            ("max_use = 0\n", "invalid max_use parameter value 0 < 1"),
            ("line_length_limit = 2147483648\n",
             "bad numerical configuration: line_length_limit = 2147483648"),
            ("delay_logging_resolution_limit = 9\n",
             "invalid delay_logging_resolution_limit parameter value 9 > 6"),
            ("in_flow_delay = 1m\n", "invalid in_flow_delay: 60 (max 10)"),
            ("soft_bounce = true\n", "bad boolean configuration: soft_bounce = true"),
            ("max_idle = 10x\n", "parameter max_idle: bad time value or unit: 10x"),
            ("ipc_timeout = 3550w\n", "parameter ipc_timeout: bad time value or unit: 3550w"),
            ("myhostname = mx.example.com\nrelayhost = MX.Example.Com\n",
             "myhostname and relayhost parameter settings must not be identical: "
             "mx.example.com"),
            ("myorigin = a.example.com, b.example.com\n",
             "myorigin parameter setting must not contain multiple values: "
             "a.example.com, b.example.com"),
            ("default_privs = vantrel\n",
             "file MAIN_CF: parameters default_privs and mail_owner specify the same user "
             "vantrel"),
            ("bounce_service_name =\n",
             "bad string length 0 < 1: bounce_service_name = "),
            # The checks run in a fixed order: the first one that fails speaks.
            ("syslog_facility = bogus\nmyhostname = bad..name\n",
             "file MAIN_CF: parameter syslog_facility: unrecognized value: bogus"),
            ("default_privs = no-such-user-vt\nmax_use = 0\n",
             "invalid max_use parameter value 0 < 1"),
            ("myhostname = mx.example.com\nmyorigin = a b\nrelayhost = $myhostname\n",
             "myhostname and relayhost parameter settings must not be identical: "
             "mx.example.com"),
            ("myorigin = a b\nrelayhost = c d\ndefault_verp_delimiters = xy\n",
             "myorigin parameter setting must not contain multiple values: a b"),
        ]
        self.assert_all_fatal(cases)

    def assert_all_fatal(self, cases):
        """Each case is (main.cf text, fatal message); "MAIN_CF" in a message
        stands for the path of that case's main.cf."""
        # Each fatal exit pauses for a second: run the cases side by side.
        confs = []
        try:
            for text, _ in cases:
                confs.append(ConfigDir(text))
            procs = [subprocess.Popen([DRIVER], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, env=clean_env(c.path)) for c in confs]
            for (text, message), conf, proc in zip(cases, confs, procs):
                out, err = proc.communicate(timeout=60)
                message = message.replace("MAIN_CF", conf.path + "/main.cf")
                with self.subTest(main_cf=text):
                    self.assertEqual(proc.returncode, 1, err)
                    self.assertEqual(out, "")
                    self.assertEqual(err.splitlines()[-1], "params_driver: fatal: " + message)
        finally:
            for conf in confs:
                conf.close()

    def test_missing_main_cf_is_fatal(self):
        os.unlink(os.path.join(self.conf.path, "main.cf"))
        r = self.conf.run([])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "params_driver: fatal: open %s/main.cf: No such file or "
                                   "directory\n" % self.conf.path)

    def add_user(self, name, *options):
        """Creates an account for this test only; it is removed when the
        test ends, however it ends."""
        try:
            pwd.getpwnam(name)
            self.fail("account %s exists already" % name)
        except KeyError:
            pass
        try:
            subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin"] + list(options)
                           + [name], check=True, capture_output=True)
        finally:
            # Also after a failed useradd that still wrote the entry.
            try:
                pwd.getpwnam(name)
                # -f: an alias of the mail owner's uid is "in use" while
                # any test in parallel runs a service as the mail owner.
                self.addCleanup(subprocess.run, ["userdel", "-f", name], check=True)
            except KeyError:
                pass
        return pwd.getpwnam(name)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("useradd"), "needs root and useradd")
    def test_accounts_sharing_ids(self):
        owner = pwd.getpwnam("vantrel")
        # The alias comes after vantrel in the password file, so the user
        # id maps back to vantrel.
        alias = self.add_user("vt-dup-%d" % os.getpid(), "-o", "-u", str(owner.pw_uid))
        kin = self.add_user("vt-kin-%d" % os.getpid(), "-g", str(owner.pw_gid))
        self.assert_all_fatal([
            ("mail_owner = %s\n" % alias.pw_name,
             "file MAIN_CF: parameter mail_owner: user %s has same user ID as vantrel"
             % alias.pw_name),
            ("default_privs = %s\n" % alias.pw_name,
             "file MAIN_CF: parameters default_privs and mail_owner: users %s and vantrel have "
             "the same user ID: %d" % (alias.pw_name, owner.pw_uid)),
            ("default_privs = %s\n" % kin.pw_name,
             "file MAIN_CF: parameters default_privs and mail_owner: users %s and vantrel have "
             "the same group ID: %d" % (kin.pw_name, owner.pw_gid)),
        ])

    def test_default_networks_of_the_interfaces(self):
        expected = interface_networks()
        if expected is None:
            self.skipTest("needs the ip command")
        r = self.drive("", ["-n", "mynetworks"])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "mynetworks = " + lines[2].split(": ", 1)[1])
        for line, style in zip(lines[1:], ("class", "subnet", "host")):
            prefix = "mynetworks_style = %s: " % style
            self.assertTrue(line.startswith(prefix), line)
            text = line[len(prefix):]
            self.assertTrue(text.endswith(" "), line)
            words = text.split()
            self.assertEqual(len(words), len(set(words)), line)
            self.assertEqual(sorted(words), sorted(expected[style]), style)


def interface_networks():
    """The networks of every interface address, per style, from ip(8)."""
    if shutil.which("ip") is None:
        return None
    out = subprocess.run(["ip", "-o", "addr", "show"], capture_output=True, text=True,
                         check=True).stdout
    nets = {"class": set(), "subnet": set(), "host": set()}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 4 or fields[2] not in ("inet", "inet6"):
            continue
        iface = ipaddress.ip_interface(fields[3])
        addr = iface.ip
        if addr.is_unspecified:
            continue
        if addr.version == 4:
            first = int(addr) >> 24
            bits = 8 if first < 128 else 16 if first < 192 else 24 if first < 224 else 4
            classful = ipaddress.ip_network("%s/%d" % (addr, bits), strict=False)
            nets["class"].add("%s/%d" % (classful.network_address, bits))
            nets["subnet"].add(str(iface.network))
            nets["host"].add("%s/32" % addr)
        else:
            net = iface.network
            word = "[%s]/%d" % (net.network_address, net.prefixlen)
            nets["class"].add(word)
            nets["subnet"].add(word)
            nets["host"].add("[%s]/128" % addr)
    return nets


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
