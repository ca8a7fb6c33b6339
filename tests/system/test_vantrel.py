"""vantrel: who may run it, the environment, arguments and working
directory that its control script (or the multi-instance wrapper) gets,
recorded by stubs in the daemon directory; its refusals through syslog."""

import grp
import os
import shutil
import subprocess
import unittest

from control_stub import ControlStub
from mail_instance import MailInstance

SCRIPT_VARS = ["PATH", "MAIL_CONFIG", "command_directory", "daemon_directory", "data_directory",
               "queue_directory", "config_directory", "mail_owner", "setgid_group",
               "mailsubmit_path", "mailq_path", "newaliases_path", "manpage_directory",
               "sample_directory", "readme_directory", "html_directory"]
SCRIPT_PATH = "/bin:/usr/bin:/sbin:/usr/local/sbin:/usr/ucb"


class Vantrel(unittest.TestCase):

    def setUp(self):
        self.inst = MailInstance(self)
        self.inst.require_log()
        self.script = ControlStub(os.path.join(self.inst.daemon_dir, "vantrel-script"),
                                  os.path.join(self.inst.root, "script.ledger"))
        self.wrapper = ControlStub(os.path.join(self.inst.root, "wrapper"),
                                   os.path.join(self.inst.root, "wrapper.ledger"))
        self.vantrel = os.path.join(self.inst.daemon_dir, "vantrel")

    def run_vantrel(self, *args, user=None, env=None, binary=None):
        argv = self.inst.namespace_command([binary or self.vantrel] + list(args), user=user)
        return subprocess.run(argv, capture_output=True, text=True, timeout=30,
                              env=env if env is not None else {"PATH": os.environ["PATH"]})

    def fatal(self, text, *args, **kwargs):
        """Runs vantrel, which must fail with exit 1 and log text."""
        r = self.run_vantrel(*args, **kwargs)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.inst.log.wait_for(text)

    def test_script_environment_arguments_and_directory(self):
        self.inst.write_main_cf(import_environment="MAIL_CONFIG MAIL_DEBUG LANG=C KEEP")
        env = {"PATH": "/nowhere:" + os.environ["PATH"], "queue_directory": "/inherited", "MAIL_VERBOSE": "1",
               "KEEP": "kept", "DROP": "dropped", "mail_owner": "inherited"}
        r = self.run_vantrel("-c", self.inst.config_dir, "-D", "-v", "start", "-x", "more",
                             env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        (call,) = self.script.calls()
        self.assertEqual(call["argv"], [self.script.path, "start", "-x", "more"])
        self.assertEqual(os.path.realpath(call["cwd"]), os.path.realpath(self.inst.queue_dir))
        env = dict(call["env"])
        self.assertEqual(env.pop("MAIL_DEBUG"), "")
        self.assertEqual(env.pop("LANG"), "C")
        self.assertEqual(env.pop("KEEP"), "kept")
        # The imported MAIL_CONFIG keeps its place; the others follow in order.
        self.assertEqual([k for k, _ in call["env"] if k in SCRIPT_VARS and k != "MAIL_CONFIG"],
                         [k for k in SCRIPT_VARS if k != "MAIL_CONFIG"])
        self.assertEqual(sorted(env), sorted(SCRIPT_VARS))
        self.assertEqual(env["PATH"], SCRIPT_PATH)
        self.assertEqual(env["MAIL_CONFIG"], self.inst.config_dir)
        self.assertEqual(env["config_directory"], self.inst.config_dir)
        self.assertEqual(env["queue_directory"], self.inst.queue_dir)
        self.assertEqual(env["daemon_directory"], self.inst.daemon_dir)
        self.assertEqual(env["mail_owner"], "vantrel")
        self.assertEqual(env["setgid_group"], "dropq")
        self.assertEqual(env["mailsubmit_path"], "/usr/local/sbin/mailsubmit")
        self.assertEqual(env["readme_directory"], "no")

        # Default import list: MAIL_DEBUG survives, MAIL_VERBOSE does not;
        # no command words reach the script as none.
        self.script.reset()
        self.inst.write_main_cf(import_environment=None, mailq_path="/opt/mailq")
        r = self.run_vantrel("-c", self.inst.config_dir, "-D", "-v", "-v")
        self.assertEqual(r.returncode, 0, r.stderr)
        (call,) = self.script.calls()
        self.assertEqual(call["argv"], [self.script.path])
        env = dict(call["env"])
        self.assertIn("MAIL_DEBUG", env)
        self.assertNotIn("MAIL_VERBOSE", env)
        self.assertEqual(env["mailq_path"], "/opt/mailq")

    def test_wrapper_only_for_the_default_configuration(self):
        base = self.inst.main_cf_text()
        wrapper = "env %s -w" % self.wrapper.path
        default_dir = self.inst.mount_default_config(
            base + "multi_instance_directories = /x/one, /x/two\n"
            "multi_instance_wrapper = %s\n" % wrapper)
        r = self.run_vantrel("-v", "start", "now")
        self.assertEqual(r.returncode, 0, r.stderr)
        (call,) = self.wrapper.calls()
        self.assertEqual(call["argv"], [self.wrapper.path, "-w", "start", "now"])
        self.assertEqual(dict(call["env"])["MAIL_CONFIG"], default_dir)
        self.assertEqual(self.script.calls(), [])

        # -c, or an inherited MAIL_CONFIG, never uses the wrapper.
        self.wrapper.reset()
        for args, env in [(("-c", default_dir, "stop"), None),
                          (("stop",), {"MAIL_CONFIG": default_dir, "PATH": "/bin"})]:
            r = self.run_vantrel(*args, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.wrapper.calls(), [])
        self.assertEqual([c["argv"][1:] for c in self.script.calls()], [["stop"], ["stop"]])

    def test_separators_only_is_single_instance(self):
        self.inst.mount_default_config(self.inst.main_cf_text() +
                            "multi_instance_directories = , \n")
        r = self.run_vantrel("status")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([c["argv"][1:] for c in self.script.calls()], [["status"]])

    def test_refusals(self):
        cases = [
            (("-c", "relative", "start"), "fatal: -c requires absolute pathname"),
            (("-x", "start"), "fatal: usage: vantrel [-c config_dir] [-Dv] command"),
        ]
        for args, text in cases:
            self.fatal(text, *args)
        self.inst.mount_default_config(self.inst.main_cf_text() +
                            "multi_instance_directories = /x/one\n")
        self.fatal("fatal: multi-instance support is requested, but multi_instance_wrapper "
                   "is empty", "start")
        os.unlink(self.script.path)
        self.fatal("fatal: %s: No such file or directory" % self.script.path,
                   "-c", self.inst.config_dir, "start")
        self.assertEqual(self.script.calls(), [])

    def test_only_the_superuser_and_never_set_id(self):
        setuid = os.path.join(self.inst.root, "vantrel-setuid")
        setgid = os.path.join(self.inst.root, "vantrel-setgid")
        for path, group, mode in [(setuid, 0, 0o4755),
                                  (setgid, grp.getgrnam("dropq").gr_gid, 0o2755)]:
            shutil.copy(os.path.realpath(self.vantrel), path)
            os.chown(path, 0, group)
            os.chmod(path, mode)
        for binary in (self.vantrel, setuid):
            r = self.run_vantrel("-c", self.inst.config_dir, "start", user="nobody",
                                 binary=binary)
            self.assertEqual(r.returncode, 1, r.stderr)
        self.inst.log.wait_for("error: to submit mail, use the Vantrel mailsubmit command",
                               count=2)
        self.inst.log.wait_for("fatal: the vantrel command is reserved for the superuser",
                               count=2)
        self.fatal("fatal: the vantrel command must not run as a set-uid process",
                   "-c", self.inst.config_dir, "start", binary=setgid)
        self.assertEqual(self.script.calls(), [])


if __name__ == "__main__":
    unittest.main()
