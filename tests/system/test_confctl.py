"""confctl in a temporary configuration directory: its options, the
parameter listing and the registry behind it, master.cf's layout, the
table, lock and adaptor lists, the template modes and the editing of
main.cf, also by many editors at once."""

import os
import shutil
import subprocess
import tempfile
import threading
import unittest

BUILD = os.environ.get("VANTREL_BUILD_DIR", "build")
CONFCTL = os.path.join(BUILD, "bin", "confctl")
USAGE_START = "confctl: fatal: usage: confctl [-a (server SASL types)]"
CONFLICT = "confctl: fatal: specify one of -a, -A, -b, -d, -e, -#, -l, -m, -M and -n"


class ConfDir(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vantrel-confctl-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        # A main.cf written in the last second is read again until it
        # settles; date it back.
        past = os.stat(path).st_mtime - 10
        os.utime(path, (past, past))

    def read(self, name="main.cf"):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def run_confctl(self, *args, env=None):
        environ = {k: v for k, v in os.environ.items() if not k.startswith("MAIL_")}
        environ["MAIL_CONFIG"] = self.dir
        environ.update(env or {})
        return subprocess.run([CONFCTL] + list(args), capture_output=True, text=True,
                              env=environ, timeout=60)

    def ok(self, *args):
        r = self.run_confctl(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def fatal(self, *args):
        r = self.run_confctl(*args)
        self.assertEqual(r.returncode, 1, r.stdout)
        return r.stderr.strip().splitlines()[-1]


class Options(ConfDir):

    def test_option_rules(self):
        self.write("main.cf", "a = b\n")
        # -# replaces the flags before it, so only flags after it conflict.
        for args, message in [(["-#", "-e", "x"], CONFLICT), (["-n", "-d"], CONFLICT),
                              (["-#", "-n", "x"], CONFLICT), (["-b", "-t"],
                                                              "confctl: fatal: specify one of -b and -t"),
                              (["-b", "-n"], CONFLICT)]:
            with self.subTest(args=args):
                self.assertEqual(self.fatal(*args), message)
        self.assertTrue(self.fatal("-E").startswith(USAGE_START))
        self.assertIn("bogus", self.fatal("-C", "bogus"))
        # -# drops the -n before it; -f -h -n combine.
        self.ok("-n", "-#", "a")
        self.assertIn("#a = b", self.read())
        self.ok("-f", "-h", "-n")
        # After -f an argument with "=" is a name, not an edit.
        r = self.ok("-f", "c=d")
        self.assertIn("c=d: unknown parameter", r.stderr)
        self.assertNotIn("c = d", self.read())
        self.ok("c=d")
        self.assertIn("c = d\n", self.read())


class Listing(ConfDir):

    def test_values_in_effect_and_main_cf_settings(self):
        self.write("main.cf", "myhostname = mx.example.test\nalias_maps =\n"
                   "relayhost = [relay.example]:25\n")
        r = self.ok("-n")
        self.assertEqual(r.stdout.splitlines(), [
            "alias_maps =", "config_directory = " + self.dir, "myhostname = mx.example.test",
            "relayhost = [relay.example]:25"])
        r = self.ok("relayhost", "alias_maps", "mydomain", "nonesuch", "mydestination")
        self.assertEqual(r.stdout.splitlines(), [
            "relayhost = [relay.example]:25", "alias_maps =", "mydomain = example.test",
            "mydestination = $myhostname, localhost.$mydomain, localhost"])
        self.assertIn("confctl: warning: nonesuch: unknown parameter", r.stderr)
        r = self.ok("-h", "relayhost", "alias_maps")
        self.assertEqual(r.stdout, "[relay.example]:25\n\n")

    def test_folding(self):
        self.write("main.cf", "mydestination = " + " ".join("host%d.example.test" % n
                                                              for n in range(12)) + "\n")
        lines = self.ok("-f", "mydestination").stdout.splitlines()
        self.assertGreater(len(lines), 1)
        self.assertTrue(all(len(line) <= 80 for line in lines), lines)
        self.assertTrue(all(line.startswith("    ") for line in lines[1:]), lines)
        self.assertEqual(" ".join(l.strip() for l in lines),
                         self.ok("mydestination").stdout.strip())

    def test_defaults(self):
        self.write("main.cf", "mydestination = elsewhere\n")
        # The fifteen delivery names of a relay service join the 705 built-in
        # parameters; those of local are built-ins already, but two of them.
        self.write("master.cf", "relay unix - - n - - smtp\nlocal unix - n n - - local\n")
        out = self.ok("-d").stdout.splitlines()
        self.assertEqual(len(out), 705 + 15 + 13)
        self.assertEqual(out, sorted(out, key=lambda l: l.split(" = ")[0].encode()))
        self.assertEqual(out[0].split(" ")[0], "2bounce_notice_recipient")
        defaults = dict(l.split(" = ", 1) if " = " in l else (l[:-2], "") for l in out)
        self.assertEqual(defaults["mydestination"], "$myhostname, localhost.$mydomain, localhost")
        self.assertEqual(defaults["ingressd_expansion_filter"],
                         "\\t\\40!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                         "[\\\\]^_`abcdefghijklmnopqrstuvwxyz{|}~")
        self.assertEqual(defaults["relay_recipient_limit"], "$default_recipient_limit")
        self.assertEqual(defaults["local_destination_concurrency_limit"], "2")
        self.assertEqual(defaults["config_directory"], "/usr/local/etc/vantrel")
        self.assertEqual(defaults["default_process_limit"], "100")
        self.assertEqual(defaults["allow_min_user"], "no")

    def test_classes(self):
        self.write("main.cf", "myclass = permit\ningressd_restriction_classes = myclass\n")
        self.write("master.cf", "relay unix - - n - - smtp\n")
        user = self.ok("-C", "user").stdout.splitlines()
        self.assertEqual(user, ["myclass = permit"])
        service = self.ok("-C", "service").stdout.splitlines()
        self.assertIn("relay_destination_concurrency_limit = "
                      "$default_destination_concurrency_limit", service)
        # Names given bypass the class filter.
        self.assertEqual(self.ok("-C", "user", "relayhost").stdout, "relayhost =\n")


class Registry(ConfDir):

    def unused(self, stderr):
        return sorted(l.split("unused parameter: ")[1] for l in stderr.splitlines()
                      if "unused parameter" in l)

    def test_user_and_database_parameters(self):
        self.write("main.cf", "alias_maps = proxy:ldap:mysource, ldap:/etc/other\n"
                   "mysource_server_host = ldap.example\nmysource_foo = x\n"
                   "other_server_host = y\n"
                   "myclass = permit\ningressd_restriction_classes = myclass\n"
                   "screend_command_time_limit = $never_used\nnever_used = 1\n"
                   "relocated_maps = $mine\nmine = texthash:/x\n")
        self.write("master.cf", "relay unix - - n - - smtp -o foo=$bar -o bar=1\n"
                   "other unix - - n - - smtp -o foo2=$only_main\n"
                   "local unix - n n - - local\n")
        self.write("main.cf", self.read() + "only_main = 2\n")
        r = self.ok()
        unused = self.unused(r.stderr)
        # A raw value's references count for nothing; a file path is no
        # table name.
        for name in ["foo2=$only_main", "foo=$bar", "mysource_foo=x", "never_used=1",
                     "other_server_host=y"]:
            self.assertIn(name, unused)
        for name in ["mysource_server_host", "myclass", "mine", "only_main", "bar", "alias_maps",
                     "relocated_maps", "screend_command_time_limit"]:
            self.assertFalse([u for u in unused if u.startswith(name + "=")], unused)
        listed = dict(l.split(" = ", 1) for l in r.stdout.splitlines() if " = " in l)
        self.assertEqual(listed["myclass"], "permit")
        self.assertEqual(listed["mine"], "texthash:/x")
        self.assertEqual(listed["only_main"], "2")
        # Built-ins that the local service names keep their defaults; the
        # others take the global parameters' values.
        r = self.ok("-d", "local_destination_concurrency_limit",
                    "local_destination_recipient_limit", "local_recipient_limit")
        self.assertEqual(r.stdout.splitlines(), [
            "local_destination_concurrency_limit = 2", "local_destination_recipient_limit = 1",
            "local_recipient_limit = $default_recipient_limit"])
        service = self.ok("-C", "service").stdout.splitlines()
        self.assertEqual(len([l for l in service if l.startswith("local_")]), 15)

    def test_defaults_have_no_user_parameters_or_warnings(self):
        self.write("main.cf", "foo = bar\n")
        self.write("master.cf", "")
        r = self.ok("-d")
        self.assertEqual(r.stderr, "")
        self.assertNotIn("foo = bar", r.stdout)

    def test_warnings_follow_the_output(self):
        self.write("main.cf", "foo = bar\n")
        r = subprocess.run("%s 2>&1" % CONFCTL, shell=True, capture_output=True, text=True,
                           env={"MAIL_CONFIG": self.dir, "PATH": os.environ["PATH"]})
        self.assertTrue(r.stdout.rstrip().endswith("unused parameter: foo=bar"), r.stdout[-300:])


class HostNames(ConfDir):

    @unittest.skipUnless(shutil.which("unshare") and os.geteuid() == 0, "needs root and unshare")
    def test_computed_names(self):
        self.write("main.cf", "")
        for host, fqdn, domain in [("box", "box.localdomain", "localdomain"),
                                   ("mail.example", "mail.example", "localdomain"),
                                   ("mx.example.com", "mx.example.com", "example.com")]:
            with self.subTest(host=host):
                r = subprocess.run(["unshare", "--uts", "sh", "-c",
                                    'hostname "$0" && "$1" -d myhostname mydomain && '
                                    '"$1" myhostname mydomain', host, CONFCTL],
                                   capture_output=True, text=True, timeout=60,
                                   env={"MAIL_CONFIG": self.dir, "PATH": os.environ["PATH"]})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.splitlines(),
                                 ["myhostname = " + fqdn, "mydomain = " + domain] * 2)


class Lists(ConfDir):

    def test_types_locks_and_adaptors(self):
        self.assertEqual(self.ok("-m").stdout.split(), [
            "cidr", "dbm", "environ", "fail", "internal", "memcache", "nis", "nisplus", "pcre",
            "proxy", "regexp", "static", "tcp", "texthash", "unix"])
        self.assertEqual(self.ok("-l").stdout.split(), ["fcntl", "dotlock"])
        self.assertEqual(self.ok("-a").stdout.split(), ["cyrus", "dovecot"])
        self.assertEqual(self.ok("-A").stdout.split(), ["cyrus"])

    def test_template_modes(self):
        self.write("main.cf", "daemon_directory = %s\n" % os.path.abspath(os.path.join(BUILD, "bin")))
        r = self.ok("-t")
        self.assertIn("Subject: Undelivered Mail Returned to Sender", r.stdout)
        self.write("templates", "failure_template = <<EOF\nSubject: custom failure\n\nsorry\nEOF\n")
        r = self.ok("-b", os.path.join(self.dir, "templates"))
        self.assertIn("expanded_failure_text = <<EOF\nsorry\nEOF\n", r.stdout)
        self.assertEqual(self.fatal("-b", "a", "b"),
                         "confctl: fatal: options -b and -t require at most one template file")


class Master(ConfDir):

    MASTER = ("smtp      inet  n       -       n       -       -       ingressd\n"
              "relay unix - - n - - smtp -vosyslog_name=relay -o smtp_helo_timeout=5\n"
              "  -o smtp_connect_timeout=5\n"
              "pickup    unix  n       -       n       60      1       pickup\n"
              "longname  unix  -       -       n       -       -       pipe flags=R user=nobody "
              "argv=/usr/local/bin/a-rather-long-filter-command-name ${sender} ${recipient} "
              "--and-more-words\n")

    def test_layout_and_patterns(self):
        self.write("master.cf", self.MASTER)
        lines = self.ok("-M").stdout.splitlines()
        self.assertEqual(lines[0], "smtp       inet  n       -       n       -       -       ingressd")
        self.assertEqual(lines[1], "relay      unix  -       -       n       -       -       smtp -v "
                         "-o syslog_name=relay -o smtp_helo_timeout=5 -o smtp_connect_timeout=5")
        self.assertEqual(len(lines), 4)
        folded = self.ok("-Mf", "relay.unix").stdout.splitlines()
        self.assertEqual(folded, [
            "relay      unix  -       -       n       -       -       smtp -v",
            "    -o syslog_name=relay", "    -o smtp_helo_timeout=5",
            "    -o smtp_connect_timeout=5"])
        self.assertEqual(self.ok("-M", "!pickup", "unix").stdout.split("\n")[0].split()[0], "relay")
        long_lines = self.ok("-Mf", "longname.unix").stdout.splitlines()
        self.assertTrue(all(len(l) <= 80 for l in long_lines), long_lines)
        self.assertTrue(long_lines[1].startswith("    "), long_lines)

    def test_master_cf_errors(self):
        self.assertTrue(self.fatal("-M").startswith("confctl: fatal: open %s/master.cf: "
                                                    % self.dir))
        self.write("master.cf", "smtp inet n - n -\n")
        self.assertEqual(self.fatal("-M"),
                         "confctl: fatal: file %s/master.cf: line 1: bad field count" % self.dir)


class Editing(ConfDir):

    BEFORE = ("# a comment\n"
              "alpha = 1\n"
              "  continued\n"
              "# inside\n"
              "  still alpha\n"
              "beta = 2\n"
              "alpha = again\n"
              "gamma = 3\n"
              "alpha = thrice\n")

    def test_set_and_comment_out(self):
        self.write("main.cf", self.BEFORE)
        r = self.ok("-e", "alpha = new", "delta=4", "epsilon = 5")
        self.assertEqual(r.stdout, "")
        self.assertIn('multiple entries for "alpha"', r.stderr)
        self.assertEqual(r.stderr.count("multiple entries"), 1)
        self.assertEqual(self.read(), "# a comment\nalpha = new\n# inside\nbeta = 2\n"
                         "alpha = new\ngamma = 3\nalpha = new\ndelta = 4\nepsilon = 5\n")
        self.write("main.cf", self.BEFORE)
        self.ok("-#", "alpha  ", "zeta")
        self.assertEqual(self.read(), "# a comment\n#alpha = 1\n#  continued\n# inside\n"
                         "#  still alpha\nbeta = 2\n#alpha = again\ngamma = 3\n#alpha = thrice\n")

    def test_refusals_touch_nothing(self):
        self.write("main.cf", self.BEFORE)
        for args, message in [(["-e", "a=1\nb=2"], "-e or -# accepts no multi-line input"),
                              (["-e", "  # x = 1"], "-e or -# accepts no comment input"),
                              (["-#", "a = 1"], "-# requires parameter names only"),
                              (["-#", "   "], "-# requires non-blank parameter names"),
                              (["-e", "novalue"], 'missing \'=\' after attribute name: "novalue"')]:
            with self.subTest(args=args):
                self.assertEqual(self.fatal(*args), "confctl: fatal: " + message)
        self.assertEqual(self.read(), self.BEFORE)
        self.assertEqual(sorted(os.listdir(self.dir)), ["main.cf"])

    def test_missing_main_cf_leaves_no_companion(self):
        self.assertTrue(self.fatal("-e", "a=1").startswith(
            "confctl: fatal: open %s/main.cf for reading: " % self.dir))
        self.assertEqual(os.listdir(self.dir), [])

    def test_concurrent_editors(self):
        self.write("main.cf", "base = 0\n")
        stop = threading.Event()
        torn = []

        def reader():
            while not stop.is_set():
                with open(os.path.join(self.dir, "main.cf")) as f:
                    text = f.read()
                if not text.startswith("base = 0\n") or not text.endswith("\n"):
                    torn.append(text)

        watcher = threading.Thread(target=reader)
        watcher.start()
        procs = [subprocess.Popen([CONFCTL, "-e", "p%d=v%d" % (n, n)],
                                  env={"MAIL_CONFIG": self.dir, "PATH": os.environ["PATH"]},
                                  stderr=subprocess.PIPE) for n in range(20)]
        for p in procs:
            self.assertEqual(p.wait(60), 0, p.stderr.read())
            p.stderr.close()
        stop.set()
        watcher.join()
        self.assertEqual(torn, [])
        lines = self.read().splitlines()
        self.assertEqual(sorted(lines), sorted(["base = 0"] + ["p%d = v%d" % (n, n)
                                                               for n in range(20)]))


if __name__ == "__main__":
    unittest.main()
