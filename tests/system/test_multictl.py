"""multictl with real confctl on a primary and two secondary instances in
temporary trees, the primary's main.cf mounted as the compiled-in one in a
private mount namespace; vantrel, the -x command and multictl-script are
stubs that record each call."""

import json
import os
import subprocess
import sys
import unittest

from control_stub import ControlStub
from mail_instance import MailInstance

RUN_CASES = r"""
import json, subprocess, sys
for args in json.loads(sys.argv[2]):
    subprocess.run([sys.argv[1]] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
"""


class Multictl(unittest.TestCase):

    def setUp(self):
        self.primary = MailInstance(self)
        self.primary.require_log()
        self.log = None
        self.one = MailInstance(self, main_cf={"multi_instance_name": "vantrel-out",
                                               "multi_instance_group": "mx",
                                               "multi_instance_enable": "yes"})
        self.two = MailInstance(self, main_cf={"multi_instance_name": "vantrel-two",
                                               "multi_instance_enable": "no"})
        # The shared command directory differs from the daemon directory,
        # as installed: each is claimed once.
        daemon = self.primary.daemon_dir
        self.command_dir = os.path.join(self.primary.root, "command")
        os.mkdir(self.command_dir)
        for name in ("confctl", "multictl"):
            os.symlink(os.path.realpath(os.path.join(daemon, name)),
                       os.path.join(self.command_dir, name))
        self.primary.main_cf["command_directory"] = self.command_dir
        # Queue and data directories in parents of their own, as installed,
        # so that a new instance's siblings of them differ.
        self.queue_dir = os.path.join(self.primary.root, "spool", "queue")
        self.primary.main_cf["queue_directory"] = self.queue_dir
        self.primary.main_cf["data_directory"] = os.path.join(self.primary.root, "var", "data")
        self.vantrel = ControlStub(os.path.join(self.command_dir, "vantrel"),
                                   os.path.join(self.primary.root, "vantrel.ledger"))
        self.script = ControlStub(os.path.join(daemon, "multictl-script"),
                                  os.path.join(self.primary.root, "script.ledger"))
        self.xcmd = ControlStub(
            os.path.join(self.command_dir, "xcmd"), os.path.join(self.primary.root, "xcmd.ledger"),
            status='int(os.environ.get("multi_instance_name") == "vantrel-out")')
        self.multictl = os.path.join(self.command_dir, "multictl")

    def configure(self, dirs=None, **extra):
        if dirs is None:
            dirs = [self.one.config_dir, self.two.config_dir]
        text = self.primary.main_cf_text() + "multi_instance_directories = %s\n" % " ".join(dirs)
        text += "".join("%s = %s\n" % kv for kv in extra.items())
        self.default_dir = self.primary.mount_default_config(text)

    def run_multictl(self, *args, env=None):
        argv = self.primary.namespace_command([self.multictl] + list(args))
        return subprocess.run(argv, capture_output=True, text=True, timeout=60,
                              env=env or {"PATH": os.environ["PATH"]})

    def fatal(self, text, *args, env=None):
        r = self.run_multictl(*args, env=env)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.primary.log.wait_for("fatal: " + text)

    def test_option_checks_in_order(self):
        self.configure()
        cases = [
            (["-a", "-i", "x", "-l"], "Specity no more than one of '-a', '-g', '-i'"),
            (["-a", "-a", "-l", "-p", "x"], "Specify exactly one of '-e', '-l', '-p', '-x'"),
            ([], "Specify exactly one of '-e', '-l', '-p', '-x'"),
            (["-l", "-l", "word"], "Command not allowed with '-l'"),
            (["-x"], "Command required with '-p' or '-x' option"),
            (["-R", "-p", "start"], "The '-p' and '-e' options preclude the use of '-R'"),
            (["-l", "-I", "vantrel-a"],
             "Cannot assign instance name or group without '-e assign'"),
            (["-e", "enable", "-G", "g"], "Cannot assign instance name or group with '-e enable'"),
            (["-e", "assign", "-i", "out"], "Specify new instance name or group with '-e assign'"),
            (["-e", "init", "a=/b"], "Parameter overrides not valid with '-e init'"),
            (["-e", "grow"], "Invalid '-e' edit action 'grow'. Specify 'create', 'destroy', "
             "'import', 'deport', 'enable', 'disable', 'assign' or 'init'"),
            (["-I", "a", "-I", "b"], "Specify at most one '-I' option"),
            (["-G", "a", "-G", "b"], "Specify at most one '-G' option"),
        ]
        argv = self.primary.namespace_command(
            [sys.executable, "-c", RUN_CASES, self.multictl, json.dumps([a for a, _ in cases])])
        subprocess.run(argv, check=True, timeout=60, env={"PATH": os.environ["PATH"]})
        self.primary.log.wait_for("fatal: " + cases[-1][1])
        fatals = [t[len("fatal: "):] for t in self.primary.log_texts() if t.startswith("fatal: ")]
        self.assertEqual(fatals, [text for _, text in cases])
        self.fatal("Non-default configuration directory: MAIL_CONFIG=/elsewhere", "-l",
                   env={"PATH": os.environ["PATH"], "MAIL_CONFIG": "/elsewhere"})

    def test_listing_and_selection(self):
        self.configure(dirs=[], multi_instance_enable="no")
        r = self.run_multictl("-l")
        self.assertEqual(r.stdout, "%-15s %-15s %-9s %s\n" % ("-", "-", "y", self.default_dir))
        self.configure()
        lines = {
            "primary": "%-15s %-15s %-9s %s\n" % ("-", "-", "n", self.default_dir),
            "one": "%-15s %-15s %-9s %s\n" % ("vantrel-out", "mx", "y", self.one.config_dir),
            "two": "%-15s %-15s %-9s %s\n" % ("vantrel-two", "-", "n", self.two.config_dir),
        }
        cases = [
            (["-l"], ["primary", "one", "two"]),
            (["-l", "-R"], ["two", "one", "primary"]),
            (["-l", "-i", "out"], ["one"]),
            (["-l", "-i", "vantrel-out"], ["one"]),
            (["-l", "-i", self.one.config_dir], ["one"]),
            (["-l", "-i", "-"], ["primary"]),
            (["-l", "-g", "mx"], ["one"]),
        ]
        for args, want in cases:
            r = self.run_multictl(*args)
            self.assertEqual(r.returncode, 0, args)
            self.assertEqual(r.stdout, "".join(lines[w] for w in want), args)
        self.fatal("No matching instances", "-p", "-i", "nothing", "start")

    def test_conflicting_instances(self):
        self.two.write_main_cf(queue_directory=self.one.queue_dir)
        self.configure()
        self.fatal("instance %s, queue_directory=%s conflicts with instance %s, "
                   "queue_directory=%s" % (self.two.config_dir, self.one.queue_dir,
                                           self.one.config_dir, self.one.queue_dir), "-l")

    def test_control_and_exec_runs(self):
        self.configure(multi_instance_enable="yes")
        dirs = {self.default_dir: "primary", self.one.config_dir: "one",
                self.two.config_dir: "two"}
        cases = [
            ("start", [("primary", "start"), ("one", "start"), ("two", "check")]),
            ("stop", [("one", "stop"), ("primary", "stop")]),
            ("reload", [("primary", "reload"), ("one", "reload")]),
            ("status", [("primary", "status"), ("one", "status"), ("two", "status")]),
        ]
        for word, want in cases:
            self.vantrel.reset()
            r = self.run_multictl("-p", word, "extra")
            self.assertEqual(r.returncode, 0, word)
            calls = self.vantrel.calls()
            self.assertEqual([(dirs[dict(c["env"])["MAIL_CONFIG"]], c["argv"][2])
                              for c in calls], want, word)
            self.assertEqual(calls[0]["argv"], [self.vantrel.path, "--", want[0][1], "extra"])

        r = self.run_multictl("-x", "-R", "xcmd", "arg")
        self.assertEqual(r.returncode, 1)
        calls = self.xcmd.calls()
        self.assertEqual([dirs[dict(c["env"])["MAIL_CONFIG"]] for c in calls],
                         ["two", "one", "primary"])
        env = dict(calls[1]["env"])
        self.assertEqual(calls[1]["argv"], [self.xcmd.path, "arg"])
        self.assertEqual(env["config_directory"], self.one.config_dir)
        self.assertEqual(env["queue_directory"], self.one.queue_dir)
        self.assertEqual(env["data_directory"], self.one.data_dir)
        self.assertEqual(env["multi_instance_name"], "vantrel-out")
        self.assertEqual(env["multi_instance_group"], "mx")
        self.assertEqual(env["multi_instance_enable"], "yes")
        self.assertEqual(env["daemon_directory"], self.primary.daemon_dir)
        self.assertEqual(env["command_directory"], self.command_dir)
        self.assertTrue(env["PATH"].startswith(self.command_dir + ":"))
        self.assertEqual(dict(calls[0]["env"])["multi_instance_group"], "")

    def script_env(self):
        (call,) = self.script.calls()
        self.script.reset()
        self.assertEqual(call["argv"][1], "-e")
        return call["argv"][2], dict(call["env"])

    def test_lifecycle_actions(self):
        self.configure()
        parent = os.path.dirname(self.default_dir)
        r = self.run_multictl("-e", "create", "-I", "vantrel-new")
        self.assertEqual(r.returncode, 0, self.primary.log_text())
        action, env = self.script_env()
        self.assertEqual(action, "create")
        self.assertEqual(env["config_directory"], os.path.join(parent, "vantrel-new"))
        self.assertEqual(env["queue_directory"],
                         os.path.join(os.path.dirname(self.queue_dir), "vantrel-new"))
        self.assertEqual(env["multi_instance_directories"], " ".join(
            [self.one.config_dir, self.two.config_dir, os.path.join(parent, "vantrel-new")]))
        self.assertEqual(env["multi_instance_name"], "vantrel-new")
        self.assertEqual(env["MAIL_CONFIG"], self.default_dir)

        # Before the first matching secondary; settings absolute, slashes dropped.
        r = self.run_multictl("-e", "create", "-i", "two", "-I", "vantrel-mid",
                              "config_directory=/x/mid//", "queue_directory=/x/q")
        self.assertEqual(r.returncode, 0, self.primary.log_text())
        _, env = self.script_env()
        self.assertEqual(env["config_directory"], "/x/mid")
        self.assertEqual(env["queue_directory"], "/x/q")
        self.assertEqual(env["multi_instance_directories"],
                         " ".join([self.one.config_dir, "/x/mid", self.two.config_dir]))

        third = MailInstance(self, main_cf={"multi_instance_name": "vantrel-3",
                                            "multi_instance_enable": "no"})
        r = self.run_multictl("-e", "import", "config_directory=" + third.config_dir)
        self.assertEqual(r.returncode, 0)
        action, env = self.script_env()
        self.assertEqual((action, env["queue_directory"]), ("import", third.queue_dir))

        r = self.run_multictl("-e", "destroy", "-i", "two")
        self.assertEqual(r.returncode, 0)
        _, env = self.script_env()
        self.assertEqual(env["multi_instance_directories"], self.one.config_dir)
        self.assertEqual(env["config_directory"], self.two.config_dir)

        r = self.run_multictl("-e", "assign", "-i", "out", "-I", "vantrel-out")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.script.calls(), [])
        r = self.run_multictl("-e", "assign", "-i", "out", "-I", "-", "-G", "-")
        self.assertEqual(r.returncode, 0)
        _, env = self.script_env()
        self.assertEqual((env["multi_instance_name"], env["multi_instance_group"]), ("-", "-"))
        self.assertNotIn("multi_instance_directories", env)

        refusals = [
            (["-e", "create", "-I", "new"], "New instance name must start with 'vantrel-'"),
            (["-e", "create", "-I", "vantrel-a b"],
             "Unsafe characters in new instance name: 'vantrel-a b'"),
            (["-e", "create", "-I", "vantrel-a/b"],
             "Illegal '/' character in new instance name: 'vantrel-a/b'"),
            (["-e", "create", "-I", "vantrel-a", "-G", "g;x"], "Unsafe characters in '-G g;x'"),
            (["-e", "create", "-I", "vantrel-a", "queue_directory=rel"],
             "Parameter setting 'queue_directory=rel' is not an absolute path"),
            (["-e", "create", "-I", "vantrel-a", "data_directory=//"],
             "Parameter setting 'data_directory=//' is the root directory"),
            (["-e", "create", "-I", "vantrel-a", "noequals"],
             "Malformed parameter setting 'noequals'"),
            (["-e", "import", "queue_directory=/q"],
             "Parameter 'queue_directory' not valid with action import"),
            (["-e", "create"], "Missing config_directory parameter value"),
            (["-e", "create", "config_directory=" + self.one.config_dir],
             "new config_directory=%s is already in use by instance %s, config_directory=%s" % (
                 self.one.config_dir, self.one.config_dir, self.one.config_dir)),
            (["-e", "destroy", "-i", "-"], "Cannot remove the primary instance"),
            (["-e", "destroy", "-i", "out"], "Cannot remove enabled instances"),
            (["-e", "deport", "-a"], "Select an instance via '-i name'"),
            (["-e", "enable", "-i", "gone"], "No instance named gone"),
        ]
        for args, text in refusals:
            self.fatal(text, *args)
        self.assertEqual(self.script.calls(), [])


if __name__ == "__main__":
    unittest.main()
