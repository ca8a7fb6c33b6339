"""Master start-up: who may start it, -t, the lock files, descriptors,
-e, SIGTERM and the process group of a master that does not detach."""

import fcntl
import os
import shutil
import signal
import subprocess
import time
import unittest

from mail_instance import MailInstance, clean_environment

MASTER_CF = "pickup fifo n - n 1 1 master_child idle\nrewrite unix - - n - - rewrited\n"


class MasterStartupTest(unittest.TestCase):
    def setUp(self):
        self.inst = MailInstance(self, master_cf=MASTER_CF)

    def test_refusals_come_before_the_options(self):
        # Not the super-user: refused before the bad option is looked at.
        r = self.inst.run_master(["-x"], user="nobody")
        self.assertEqual(r.returncode, 1, r.stderr)
        # A set-uid start: real and effective ids differ.
        setuid_copy = os.path.join(self.inst.root, "master-setuid")
        shutil.copy(os.path.realpath(self.inst.master_bin), setuid_copy)
        os.chown(setuid_copy, self.inst.owner.pw_uid, 0)
        os.chmod(setuid_copy, 0o4755)
        r2 = self.inst.run_master(["-x"], binary=setuid_copy)
        self.assertEqual(r2.returncode, 1, r2.stderr)
        self.inst.require_log()
        # Lines of a process that has exited may still be on their way.
        self.inst.wait_for_log("fatal: the master command is reserved for the superuser")
        self.inst.wait_for_log("fatal: the master command must not run as a set-uid process")
        texts = self.inst.log_texts()
        self.assertIn("fatal: the master command is reserved for the superuser", texts)
        self.assertIn("fatal: the master command must not run as a set-uid process", texts)
        self.assertFalse([t for t in texts if "usage:" in t], texts)

    def test_usage(self):
        self.inst.require_log()
        r = self.inst.run_master(["-d", "extra"])
        self.assertEqual(r.returncode, 1)
        self.inst.wait_for_log("fatal: usage: ")

    def test_t_reports_a_running_master(self):
        pid_file = self.inst.path("pid", "master.pid")
        self.assertFalse(os.path.exists(pid_file))
        self.assertEqual(self.inst.test_running(), 0)
        self.inst.start()
        self.assertEqual(self.inst.test_running(), 1)
        self.assertEqual(self.inst.stop(), -signal.SIGTERM)
        # The file stays behind, unlocked: stale.
        self.assertTrue(os.path.exists(pid_file))
        self.assertEqual(self.inst.test_running(), 0)
        # Whoever holds the lock counts as a running master.
        with open(pid_file, "r+") as f:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.assertEqual(self.inst.test_running(), 1)
        self.assertEqual(self.inst.test_running(), 0)

    def test_lock_files_and_a_second_master(self):
        self.inst.start()
        pid = self.inst.proc.pid
        expected = "%32d\n" % pid
        for path in (self.inst.path("pid", "master.pid"),
                     os.path.join(self.inst.data_dir, "master.lock")):
            with open(path) as f:
                self.assertEqual(f.read(), expected, path)
        st = os.stat(os.path.join(self.inst.data_dir, "master.lock"))
        self.assertEqual(st.st_uid, self.inst.owner.pw_uid)

        r = self.inst.run_master([])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.inst.proc.poll(), None)
        if self.inst.log is not None:
            self.inst.wait_for_log("fatal: open lock file pid/master.pid: ")

    def test_descriptors(self):
        self.inst.start()
        fd_dir = "/proc/%d/fd" % self.inst.proc.pid
        targets = {int(fd): os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir)}
        for fd in (0, 1, 2):
            self.assertEqual(targets[fd], "/dev/null")
        endpoints = {os.path.realpath(p) for p in self.inst.local_endpoints()}
        for fd, target in targets.items():
            if fd <= 7:
                # Low numbers hold /dev/null, or the log channel opened
                # before them.
                self.assertTrue(target == "/dev/null" or (fd == 3 and target.startswith("socket:")),
                                (fd, target))
        fifo_fds = [fd for fd, t in targets.items() if t in endpoints]
        self.assertTrue(fifo_fds)
        self.assertTrue(all(fd > 7 for fd in fifo_fds))

    def test_exit_time(self):
        self.inst.start(exit_time=2)
        self.assertEqual(self.inst.proc.wait(20), 0)
        if self.inst.log is not None:
            self.inst.wait_for_log("master exit time has arrived")

    def test_sigterm_ends_it_by_that_signal(self):
        self.inst.start()
        self.assertEqual(self.inst.stop(), -signal.SIGTERM)
        self.assertEqual(self.inst.leftovers, [])
        if self.inst.log is not None:
            self.inst.wait_for_log("terminating on signal 15")

    def test_own_session(self):
        self.inst.start()
        pid = self.inst.proc.pid
        self.assertEqual(os.getsid(pid), pid)
        self.assertEqual(os.getpgid(pid), pid)

    def test_debug_mode_keeps_the_session(self):
        self.inst.write_main_cf(debugger_command="true")
        self.inst.start(["-D"], new_session=False)
        pid = self.inst.proc.pid
        self.assertEqual(os.getsid(pid), os.getsid(0))
        self.assertEqual(os.getpgid(pid), pid)
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (pid, fd)), "/dev/null")
        self.assertEqual(self.inst.stop(), -signal.SIGTERM)
        if self.inst.log is not None:
            self.inst.wait_for_log("running: true")

    def test_not_detached_spares_its_process_group(self):
        # A sibling leads a process group in which the master starts.
        sibling = subprocess.Popen(["sleep", "60"], process_group=0)
        self.addCleanup(sibling.wait)
        self.addCleanup(sibling.kill)
        self.inst._start_log()
        argv = self.inst._namespace_wrap(self.inst.master_command(["-d", "-e", "60"]))
        out = open(os.path.join(self.inst.root, "master.out"), "w")
        self.addCleanup(out.close)
        self.inst.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                          stderr=subprocess.STDOUT, env=clean_environment(),
                                          process_group=sibling.pid)
        self.inst.wait_ready()
        pid = self.inst.proc.pid
        self.assertEqual(os.getpgid(pid), pid)
        self.assertEqual(os.getsid(pid), os.getsid(sibling.pid))
        # Standard input, output and error stay as inherited.
        self.assertEqual(os.readlink("/proc/%d/fd/1" % pid), out.name)
        self.assertEqual(self.inst.stop(), -signal.SIGTERM)
        time.sleep(0.2)
        self.assertIsNone(sibling.poll())


if __name__ == "__main__":
    unittest.main()
