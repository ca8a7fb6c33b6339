"""Master process supervision: processes started on demand and counted by
their status notices, the descriptors a process starts with, throttling
after start-up failures, stress, bad notices, generations, conditional
wake-ups and an inherited child. The service processes are master_child
(tests/tools), whose actions master.cf chooses."""

import os
import time
import unittest

from mail_instance import MailInstance, children_of, free_port, tcp_listeners, wait_until
from master_child import Client, cmdline, fd_targets, fifo_bytes, unix_listener


class SupervisionTest(unittest.TestCase):
    def start(self, master_cf, **kw):
        self.inst = MailInstance(self, master_cf=master_cf, **kw)
        self.inst.start()
        self.master = self.inst.proc.pid
        return self.inst

    def services(self):
        return children_of(self.master)

    def assert_alive(self):
        self.assertIsNone(self.inst.proc.poll(), self.inst.log_text())

    def test_one_process_for_a_limit_of_one(self):
        inst = self.start("flush unix n - n - 1 master_child\n")
        path = inst.path("public", "flush")
        first = Client(self, path)
        served = first.answer()
        waiting = [Client(self, path) for _ in range(3)]
        time.sleep(0.5)
        self.assertEqual(self.services(), [served["pid"]])
        self.assertIn("-l", cmdline(served["pid"]))
        # The one process serves the waiting clients in turn.
        first.close()
        for client in waiting:
            self.assertEqual(client.answer()["pid"], served["pid"])
            client.close()
        self.assertEqual(self.services(), [served["pid"]])

    def assert_descriptors(self, fds, listeners):
        """fds: what a process held when it started; listeners: the
        master's listening sockets for its service, in order."""
        master_fds = fd_targets(self.master)
        master_targets = set(master_fds.values())
        self.assertEqual(sorted(fds), list(range(6 + len(listeners))), fds)
        for fd in (0, 1, 2):
            self.assertEqual(fds[fd], "/dev/null")
        # The one message-flow pipe, both ends.
        self.assertTrue(fds[3].startswith("pipe:"), fds)
        self.assertEqual(fds[3], fds[4])
        self.assertIn(fds[3], master_targets)
        # The service's status channel, the end the master keeps for its
        # processes.
        self.assertTrue(fds[5].startswith("socket:"), fds)
        self.assertIn(fds[5], master_targets)
        self.assertEqual([fds[6 + n] for n in range(len(listeners))], listeners)

    def test_descriptors_of_a_process(self):
        inst = self.start("flush unix n - n - - master_child\n"
                          "rewrite unix - - n - - master_child\n")
        path = inst.path("public", "flush")
        answer = Client(self, path).answer()
        self.assert_descriptors(answer["fds"], [unix_listener(self.master, "public/flush")])

    def test_descriptors_with_two_listeners(self):
        port = free_port()
        name = "vantrel-test-host"
        self.start("%s:%d inet n - n - - master_child\n" % (name, port),
                   hosts="127.0.0.1 %s\n127.0.0.2 %s\n" % (name, name))
        answer = Client(self, ("127.0.0.2", port)).answer()
        args = cmdline(answer["pid"])
        self.assertEqual(args[args.index("-s") + 1], "2")
        listeners = ["socket:[%d]" % tcp_listeners(a)[port][1] for a in ("127.0.0.1", "127.0.0.2")]
        self.assert_descriptors(answer["fds"], listeners)

    def test_start_up_failure_throttles(self):
        inst = self.start("pickup fifo n - n 1 1 master_child exit1\n",
                          main_cf={"service_throttle_time": "2s"})
        inst.require_log()
        fifo = os.open(inst.path("public", "pickup"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, fifo)
        program = os.path.join(inst.daemon_dir, "master_child")
        throttled = "warning: %s: bad command startup -- throttling" % program
        inst.wait_for_log(throttled)
        first_throttle = time.monotonic()
        first = inst.wait_for_log("warning: process %s pid " % program)
        self.assertRegex(first[0], r" pid \d+ exit status 1$")
        # The wake-up that started the process is still there; while the
        # service is throttled (timers count whole seconds, so at least one
        # second of the two) no other follows, though one is due every
        # second, and no process starts.
        while time.monotonic() - first_throttle < 0.9:
            self.assertEqual(fifo_bytes(fifo), 1)
            self.assertEqual(inst.log.wait_for(throttled, count=1), [throttled])
            time.sleep(0.05)
        # Then the service listens again and the waiting wake-up starts a
        # new process.
        second = inst.wait_for_log("warning: process %s pid " % program, count=2, timeout=5)
        self.assertNotEqual(second[0], second[1])
        self.assertGreaterEqual(time.monotonic() - first_throttle, 0.9)
        self.assert_alive()

    def test_stress(self):
        inst = self.start("smtp pass - - n - 5 master_child\n")
        inst.require_log()
        path = inst.path("private", "smtp")
        clients = [Client(self, path) for _ in range(4)]
        busy = [c.answer() for c in clients]
        for answer in busy:
            self.assertEqual(answer["stress"], "")
            self.assertIn("stress=", cmdline(answer["pid"]))
        # The fifth process brings the service to its limit: it starts
        # under stress, and the limit warning follows.
        fifth_client = Client(self, path)
        fifth = fifth_client.answer()
        self.assertEqual(fifth["stress"], "yes")
        self.assertIn("stress=yes", cmdline(fifth["pid"]))
        warning = ('warning: service "smtp" (private/smtp) has reached its process limit "5": '
                   'new clients may experience noticeable delays')
        advice = ("warning: to avoid this condition, increase the process count in master.cf "
                  "or reduce the service time per client")
        inst.wait_for_log(warning)
        inst.wait_for_log(advice)
        # A sixth client waits; when one of the first four leaves, its
        # process (on the status channel that the stress period replaced)
        # exits, and a new one starts, still under stress.
        waiting = Client(self, path)
        self.assertFalse(waiting.answered_within(0.5))
        clients[0].close()
        sixth = waiting.answer()
        self.assertNotIn(sixth["pid"], [a["pid"] for a in busy + [fifth]])
        self.assertEqual(sixth["stress"], "yes")
        wait_until(lambda: busy[0]["pid"] not in self.services(), what="the first process to exit")
        self.assertEqual(len(self.services()), 5)
        time.sleep(0.3)
        texts = inst.log_texts()
        self.assertEqual(texts.count(warning), 1, texts)
        self.assertEqual(texts.count(advice), 1, texts)
        self.assertFalse([t for t in texts if "exit status" in t or "killed" in t], texts)

    def test_bad_notices(self):
        inst = self.start("partial unix n - n - - master_child partial idle\n"
                          "status2 unix n - n - - master_child status2 idle\n"
                          "foreign unix n - n - - master_child foreign idle\n")
        inst.require_log()
        for name in ("partial", "status2", "foreign"):
            Client(self, inst.path("public", name))
        wait_until(lambda: len(self.services()) == 3, what="three processes")
        pids = {}
        for pid in self.services():
            args = cmdline(pid)
            pids[args[args.index("-n") + 1]] = pid
        inst.wait_for_log("warning: service partial(public/partial): child (pid %d) sent partial "
                          "status update (7 bytes)" % pids["partial"])
        inst.wait_for_log("warning: master_status_event: ignoring unknown status: 2 allegedly "
                          "from pid: %d" % pids["status2"])
        with open("/proc/%d/environ" % pids["foreign"], "rb") as f:
            env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
        foreign_gen = int(env[b"GENERATION"], 8) + 0o100
        inst.wait_for_log("ignoring status update from child pid %d generation %d" % (
            pids["foreign"], foreign_gen))
        # Ignored: the process still counts as available, so a second
        # client starts nothing.
        Client(self, inst.path("public", "foreign"))
        time.sleep(0.5)
        self.assertEqual(len(self.services()), 3)
        self.assert_alive()

    def test_generation_in_octal(self):
        inst = self.start("flush unix n - n - - master_child once\n")
        gens = []
        for _ in range(9):
            client = Client(self, inst.path("public", "flush"))
            gens.append(client.answer()["gen"])
            client.close()
        self.assertEqual(gens, ["1", "2", "3", "4", "5", "6", "7", "10", "11"])

    def test_conditional_wakeup_waits_for_a_process(self):
        inst = self.start("pickup fifo n - n 300? 1 master_child idle\n")
        fifo = os.open(inst.path("public", "pickup"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, fifo)
        time.sleep(1)
        self.assertEqual(fifo_bytes(fifo), 0)
        self.assertEqual(self.services(), [])
        # A trigger starts the first process, and with it the wake-ups.
        writer = os.open(inst.path("public", "pickup"), os.O_WRONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, writer)
        os.write(writer, b"x")
        wait_until(lambda: fifo_bytes(fifo) == 2, what="a wake-up")
        self.assertEqual(os.read(fifo, 10), b"xW")
        self.assertEqual(len(self.services()), 1)

    def test_inherited_child(self):
        inst = MailInstance(self, master_cf="flush unix n - n - - master_child\n")
        inst.require_log()
        self.inst = inst
        inst.start(shell_prelude="sleep 1 &")
        self.master = inst.proc.pid
        inst.wait_for_log("warning: master_reap: unknown pid: ", timeout=10)
        self.assert_alive()
        client = Client(self, inst.path("public", "flush"))
        self.assertEqual(client.answer()["pid"], self.services()[0])


if __name__ == "__main__":
    unittest.main()
