"""The service skeletons run by hand: start-up refusals on standard error
(-V) and stand-alone service (-S) of the test services."""

import fcntl
import os
import pty
import socket
import subprocess
import tempfile
import time
import unittest

from mail_instance import BUILD, clean_environment
from system_accounts import accounts_exist

TOOLS = os.path.join(BUILD, "tools")


class SkeletonDirectTest(unittest.TestCase):
    def setUp(self):
        if not accounts_exist():
            self.skipTest("accounts missing: run .ci/create-users")
        self.tmp = tempfile.TemporaryDirectory(prefix="vantrel-skel-")
        self.addCleanup(self.tmp.cleanup)
        root = self.tmp.name
        self.queue = os.path.join(root, "queue")
        config = os.path.join(root, "config")
        os.makedirs(os.path.join(self.queue, "pid"))
        os.makedirs(config)
        with open(os.path.join(config, "main.cf"), "w") as f:
            f.write("queue_directory = %s\ninet_protocols = ipv4\n" % self.queue)
        self.env = clean_environment()
        self.env["MAIL_CONFIG"] = config

    def run_service(self, service, args, stdin=subprocess.DEVNULL, env=None, data=None):
        argv = [os.path.join(TOOLS, service)] + list(args)
        return subprocess.run(argv, stdin=stdin if data is None else None, input=data,
                              capture_output=True, cwd=self.queue, env=env or self.env,
                              timeout=30)

    def assert_fatal(self, service, args, text, env=None):
        r = self.run_service(service, ["-V"] + args, env=env)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"fatal: " + text.encode(), r.stderr)

    def test_terminal_refused(self):
        master_fd, slave_fd = pty.openpty()
        try:
            r = self.run_service("single_echo", ["-V", "-t", "unix"], stdin=slave_fd)
        finally:
            os.close(slave_fd)
            os.close(master_fd)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"fatal: do not run this command by hand", r.stderr)

    def test_start_up_refusals(self):
        for service, args, text in [
                ("single_echo", ["-t", "unix", "solitary"],
                 "service single_echo requires a process limit of 1"),
                ("single_echo", ["-t", "unix", "unlimited"],
                 "service single_echo requires a process limit of 0"),
                ("single_echo", ["-u", "-t", "unix", "privileged"],
                 "service single_echo requires privileged operation"),
                ("single_echo", ["-c", "-t", "unix", "privileged"],
                 "service single_echo requires privileged operation"),
                ("single_echo", ["-n", "other", "-t", "unix", "-u", "privileged"],
                 "service other requires privileged operation"),
                ("single_echo", ["-s", "0", "-t", "unix"], "invalid socket_count: 0"),
                ("single_echo", [], "no transport type specified"),
                ("single_echo", ["-t", "fifo"], "unsupported transport type: fifo"),
                ("trigger_recorder", ["-t", "inet"], "unsupported transport type: inet"),
                ("event_echo", ["-t", "fifo"], "unsupported transport type: fifo"),
                ("single_echo", ["-o", "max_use", "-t", "unix"],
                 "invalid \"-o max_use\" option value: missing '=' after attribute name"),
                ("single_echo", ["-x"], "invalid option: ?")]:
            with self.subTest(service=service, args=args):
                self.assert_fatal(service, args, text)

    def test_generation(self):
        for gen in ["1a", "8", "19", ""]:
            with self.subTest(gen=gen):
                env = dict(self.env, GENERATION=gen)
                self.assert_fatal("single_echo", ["-t", "unix"], "bad generation: %s" % gen,
                                  env=env)

    def test_accept_lock_is_made_in_the_process_id_directory(self):
        # Without a master there is no descriptor 6: the process stops at
        # listening, after the lock file was made.
        r = self.run_service("single_echo", ["-V", "-n", "svc", "-t", "unix"])
        self.assertNotEqual(r.returncode, 0)
        st = os.stat(os.path.join(self.queue, "pid", "unix.svc"))
        self.assertEqual(st.st_mode & 0o777, 0o600)
        # With -l there is none.
        self.run_service("single_echo", ["-V", "-l", "-n", "solo", "-t", "unix"])
        self.assertFalse(os.path.exists(os.path.join(self.queue, "pid", "unix.solo")))

    def test_stand_alone(self):
        r = self.run_service("single_echo", ["-V", "-S", "solitary"], data=b"one\ntwo\n")
        self.assertEqual((r.returncode, r.stdout), (0, b"one\ntwo\n"), r.stderr)
        r = self.run_service("multi_echo", ["-V", "-S", "showfd"], data=b"one\ntwo\n")
        self.assertEqual((r.returncode, r.stdout), (0, b"fd=0 one\n"), r.stderr)
        record = os.path.join(self.tmp.name, "record")
        r = self.run_service("trigger_recorder", ["-V", "-S", "record=" + record], data=b"W\0")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(record) as f:
            self.assertEqual(f.read(), "2 5700\n")
        r = self.run_service("trigger_recorder", ["-V", "-S", "record=" + record], data=b"")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"fatal: read: ", r.stderr)

    def test_started_after_the_master_died_the_listener_goes_at_once(self):
        """A process that the master started just before it died notes as
        its parent the one that adopted it; the master's end of the status
        channel is closed, and that is enough: the listener goes before
        the process waits for the accept lock, and the process ends once
        it has the lock."""
        path = os.path.join(self.queue, "endpoint")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        listener.listen(100)
        flow = os.pipe()
        status, master_end = socket.socketpair()
        self.addCleanup(status.close)
        master_end.close()
        lock = open(os.path.join(self.queue, "pid", "unix.svc"), "w")
        self.addCleanup(lock.close)
        fcntl.lockf(lock, fcntl.LOCK_EX)
        # Descriptors 3 and 4 the flow pipe, 5 the status channel, 6 the
        # listener, as the master passes them.
        wanted = [fcntl.fcntl(fd, fcntl.F_DUPFD, 30)
                  for fd in (flow[0], flow[1], status.fileno(), listener.fileno())]

        def descriptors():
            for n, fd in enumerate(wanted):
                os.dup2(fd, 3 + n)

        proc = subprocess.Popen([os.path.join(TOOLS, "single_echo"), "-n", "svc", "-t", "unix"],
                                stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=self.queue,
                                env=self.env, preexec_fn=descriptors, pass_fds=(3, 4, 5, 6))
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        for fd in wanted + list(flow):
            os.close(fd)
        listener.close()

        def refused():
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                c.setblocking(False)  # a full backlog: still listening
                try:
                    c.connect(path)
                except ConnectionRefusedError:
                    return True
                except BlockingIOError:
                    pass
            return False

        deadline = time.monotonic() + 10
        while not refused():
            self.assertIsNone(proc.poll(), "ended early")
            self.assertLess(time.monotonic(), deadline, "the listener is still open")
            time.sleep(0.05)
        self.assertIsNone(proc.poll(), "ended before it had the lock")
        fcntl.lockf(lock, fcntl.LOCK_UN)
        self.assertEqual(proc.wait(timeout=10), 0, proc.stderr.read())
        proc.stderr.close()

    def test_empty_stress_override_is_set(self):
        # "-o stress=" sets the parameter empty, as the master passes it.
        r = self.run_service("single_echo", ["-V", "-S", "-o", "stress="], data=b"x\n")
        self.assertEqual((r.returncode, r.stdout), (0, b"x\n"), r.stderr)


if __name__ == "__main__":
    unittest.main()
