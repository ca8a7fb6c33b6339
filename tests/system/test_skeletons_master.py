"""The service skeletons under the harness's master: the test services
(tests/services) on unix, pass and FIFO endpoints, their use and idle
limits, the accept lock, master disconnects and the message-flow delay."""

import os
import re
import signal
import socket
import time
import unittest

from mail_instance import MailInstance, _is_zombie, session_members, wait_until


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return []


def alive(pid):
    return not _is_zombie(pid)


def watched_fds(pid):
    """Descriptors in the event-loop polling sets of process pid."""
    fds = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) != "anon_inode:[eventpoll]":
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                fds |= {int(m) for m in re.findall(r"^tfd:\s+(\d+)", f.read(), re.M)}
        except OSError:
            pass
    return fds


class Client:
    """A line client on a local stream endpoint (or an open socket)."""

    def __init__(self, path=None, sock=None):
        self.sock = sock or socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(20)
        if path is not None:
            self.sock.connect(path)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("connection closed with %r pending" % self.pending)
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def ask(self, text):
        self.send(text.encode() + b"\n")
        return self.line()

    def at_eof(self):
        return self.sock.recv(4096) == b""

    def close(self):
        self.sock.close()


class SkeletonMasterTest(unittest.TestCase):
    def instance(self, master_cf, **kwargs):
        inst = MailInstance(self, master_cf=master_cf, **kwargs)
        inst.start()
        self.inst = inst
        return inst

    def service_pids(self, command):
        """Live processes in the master's session running command."""
        return sorted(p for p in session_members(self.inst.proc.pid)
                      if alive(p) and cmdline(p)[:1]
                      and os.path.basename(cmdline(p)[0]) == command.encode())

    def one_pid(self, command):
        pids = wait_until(lambda: self.service_pids(command))
        self.assertEqual(len(pids), 1, pids)
        return pids[0]

    def client(self, name, cls="private"):
        c = Client(self.inst.path(cls, name))
        self.addCleanup(c.close)
        return c

    def wait_gone(self, pid, timeout=10):
        wait_until(lambda: not alive(pid), timeout, "pid %d to end" % pid)

    def record(self, name):
        return os.path.join(self.inst.root, name + ".rec")

    def records(self, name):
        try:
            with open(self.record(name)) as f:
                return f.read().splitlines()
        except OSError:
            return []

    # ---- single-server ----

    def test_single_use_and_idle_limits(self):
        self.instance("once unix - n n - 1 single_echo -o max_use=1\n"
                      "idle unix - n n - 1 single_echo -o max_idle=1\n")
        c = self.client("once")
        self.assertEqual(c.ask("hello"), "hello")
        pid = self.one_pid("single_echo")
        c.close()
        self.wait_gone(pid)

        c = self.client("idle")
        self.assertEqual(c.ask("hello"), "hello")
        pid = self.one_pid("single_echo")
        c.close()
        time.sleep(0.5)
        self.assertTrue(alive(pid))
        self.wait_gone(pid, 5)

    def test_single_accept_lock_one_holder_one_waiter(self):
        inst = self.instance("echo unix - n n - 2 single_echo\n")
        first, second = self.client("echo"), None
        self.assertEqual(first.ask("a"), "a")
        second = self.client("echo")
        self.assertEqual(second.ask("b"), "b")
        pids = wait_until(lambda: len(self.service_pids("single_echo")) == 2
                          and self.service_pids("single_echo"))
        self.assertEqual(len(pids), 2)
        first.close()
        second.close()
        st = os.stat(inst.path("pid", "unix.echo"))
        ident = ":%d " % st.st_ino

        def lock_lines():
            with open("/proc/locks") as f:
                lines = [line for line in f if ident in line]
            holders = [line for line in lines if "->" not in line]
            waiters = [line for line in lines if "->" in line]
            return (holders, waiters) if len(holders) == 1 and len(waiters) == 1 else None

        found = wait_until(lock_lines)
        self.assertTrue(found, "no holder and waiter on the accept lock")
        holders, waiters = found
        owner = {int(h.split()[4]) for h in holders} | {int(w.split()[5]) for w in waiters}
        self.assertEqual(owner, set(pids))

    def test_single_reload_mid_request_answers_then_exits(self):
        inst = self.instance("echo unix - n n - 1 single_echo\n")
        c = self.client("echo")
        self.assertEqual(c.ask("first"), "first")
        pid = self.one_pid("single_echo")
        inst.reload()
        time.sleep(1)
        self.assertTrue(alive(pid))
        self.assertEqual(c.ask("second"), "second")
        c.close()
        self.wait_gone(pid)

    def test_pass_service_serves_the_passed_end(self):
        inst = self.instance("pecho pass - n n - 1 single_echo\n")
        mine, theirs = socket.socketpair()
        carrier = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        carrier.connect(inst.path("private", "pecho"))
        socket.send_fds(carrier, [b"x"], [theirs.fileno()])
        theirs.close()
        carrier.close()
        c = Client(sock=mine)
        self.addCleanup(c.close)
        self.assertEqual(c.ask("passed"), "passed")
        c.close()

    # ---- multi-server ----

    def test_multi_descriptors_and_pipelined_requests(self):
        self.instance("mecho unix - n n - 1 multi_echo showfd\n")
        c = self.client("mecho")
        fd = int(re.match(r"fd=(\d+) x$", c.ask("x")).group(1))
        self.assertGreaterEqual(fd, 128)
        c.send(b"a\nb\n")
        self.assertEqual([c.line(), c.line()], ["fd=%d a" % fd, "fd=%d b" % fd])
        # Two requests and end of input in one go: both answered.
        c.send(b"c\nd\n")
        c.sock.shutdown(socket.SHUT_WR)
        self.assertEqual([c.line(), c.line()], ["fd=%d c" % fd, "fd=%d d" % fd])
        self.assertTrue(c.at_eof())

    def test_multi_connect_and_close_is_a_use_without_a_call(self):
        inst = self.instance("mecho unix - n n - 1 multi_echo -v -o max_use=1\n")
        inst.require_log()
        c = self.client("mecho")
        pid = self.one_pid("multi_echo")
        c.close()
        self.wait_gone(pid)
        # The line reaches the log reader after the process is gone; what
        # the process logged before it is there once it is.
        inst.wait_for_log("connection closed fd")
        texts = inst.log_texts()
        self.assertFalse([t for t in texts if "multi_echo: request" in t], texts)

    def test_multi_serves_connected_clients_past_max_use(self):
        self.instance("mecho unix - n n - 1 multi_echo -o max_use=10\n")
        clients = [self.client("mecho") for _ in range(3)]
        for n, c in enumerate(clients):
            self.assertEqual(c.ask("c%d" % n), "c%d" % n)
        pid = self.one_pid("multi_echo")
        for n in range(10):
            c = self.client("mecho")
            self.assertEqual(c.ask("u%d" % n), "u%d" % n)
            c.close()
        time.sleep(0.5)
        for n, c in enumerate(clients):
            self.assertEqual(c.ask("again%d" % n), "again%d" % n)
            self.assertTrue(alive(pid))
        clients[0].close()
        clients[1].close()
        self.assertEqual(clients[2].ask("last"), "last")
        self.assertTrue(alive(pid))
        clients[2].close()
        self.wait_gone(pid)

    def test_multi_flow_delay_with_an_empty_flow_pipe(self):
        self.instance("mflow unix - n n - 1 multi_echo flow -o in_flow_delay=2\n")
        c = self.client("mflow")
        start = time.monotonic()
        self.assertEqual(c.ask("slow"), "slow")
        self.assertGreaterEqual(time.monotonic() - start, 1.5)
        # Later requests on the connection are not delayed.
        start = time.monotonic()
        self.assertEqual(c.ask("quick"), "quick")
        self.assertLess(time.monotonic() - start, 1.5)

    # ---- trigger-server ----

    def instance_with_records(self, master_cf, *names):
        """An instance whose master.cf names the record files of names."""
        inst = MailInstance(self, master_cf="")
        self.inst = inst
        inst.write_master_cf(master_cf % tuple(self.record(n) for n in names))
        inst.start()
        return inst

    def test_trigger_fifo_requests(self):
        inst = self.instance_with_records(
            "trec fifo - n n - 1 trigger_recorder pause=2 record=%s\n", "trec")
        fifo = os.open(inst.path("private", "trec"), os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fifo, b"W")
            self.assertTrue(wait_until(lambda: self.records("trec")), "no first request")
            # While the service pauses, two wake-ups wait in the FIFO.
            os.write(fifo, b"W")
            os.write(fifo, b"W")
            self.assertTrue(wait_until(lambda: len(self.records("trec")) >= 2, 10))
        finally:
            os.close(fifo)
        self.assertEqual(self.records("trec"), ["1 57", "2 5757"])

    def test_trigger_master_wakeup_and_silent_client(self):
        self.instance_with_records("tw unix - n n 1 1 trigger_recorder record=%s\n"
                                   "quiet unix - n n - 1 trigger_recorder record=%s\n",
                                   "tw", "quiet")
        self.assertTrue(wait_until(lambda: self.records("tw"), 5), "no wake-up")
        self.assertEqual(self.records("tw")[0], "2 5700")

        c = self.client("quiet")
        start = time.monotonic()
        self.assertTrue(c.at_eof())
        self.assertGreaterEqual(time.monotonic() - start, 9)
        c.close()
        self.assertEqual(self.records("quiet"), [])

    # ---- event-server ----

    def test_event_slow_exit_outlives_the_status_channel(self):
        inst = self.instance("eecho unix - n n - 1 event_echo slowexit\n")
        c = self.client("eecho")
        self.assertEqual(c.ask("one"), "one")
        pid = self.one_pid("event_echo")
        self.assertIn(5, watched_fds(pid))
        inst.reload()
        self.assertTrue(wait_until(lambda: 5 not in watched_fds(pid)), watched_fds(pid))
        self.assertTrue(alive(pid))
        self.assertEqual(c.ask("two"), "two")
        c.close()
        self.wait_gone(pid)

    def test_event_without_slow_exit_exits_at_once(self):
        inst = self.instance("eecho unix - n n - 1 event_echo\n")
        c = self.client("eecho")
        self.assertEqual(c.ask("one"), "one")
        pid = self.one_pid("event_echo")
        inst.reload()
        self.wait_gone(pid, 5)
        self.assertTrue(c.at_eof())

    def test_event_max_use_one(self):
        self.instance("eecho unix - n n - 1 event_echo -o max_use=1\n")
        c = self.client("eecho")
        self.assertEqual(c.ask("one"), "one")
        pid = self.one_pid("event_echo")
        time.sleep(0.3)
        self.assertTrue(alive(pid))
        c.close()
        self.wait_gone(pid)

    def test_event_drain(self):
        self.instance("eecho unix - n n - 1 event_echo\n")
        c = self.client("eecho")
        self.assertEqual(c.ask("one"), "one")
        pid = self.one_pid("event_echo")
        reply = c.ask("drain")
        drained = int(re.match(r"drained (\d+)$", reply).group(1))
        self.assertNotEqual(drained, pid)
        self.wait_gone(pid)
        self.assertEqual(os.readlink("/proc/%d/fd/6" % drained), "/dev/null")
        self.assertNotIn(6, watched_fds(drained))
        self.assertEqual(c.ask("still"), "still")
        # A new client gets a new process.
        other = self.client("eecho")
        self.assertEqual(other.ask("new"), "new")
        self.assertEqual(len(self.service_pids("event_echo")), 2)
        other.close()
        c.close()
        self.wait_gone(drained)


if __name__ == "__main__":
    unittest.main()
