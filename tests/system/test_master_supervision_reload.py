"""Master supervision across reloads and termination: processes of an
unchanged service finish on the old status channel while new ones report
on the new one, a removed service's processes end quietly, one that
ignores SIGTERM is killed after a bound, and SIGTERM to the master reaches
every process."""

import os
import re
import signal
import time
import unittest

from mail_instance import MailInstance, children_of, wait_until
from master_child import Client, cmdline


class SupervisionReloadTest(unittest.TestCase):
    def start(self, master_cf, args=(), **kw):
        self.inst = MailInstance(self, master_cf=master_cf, **kw)
        self.inst.require_log()
        self.inst.start(args)
        self.master = self.inst.proc.pid
        return self.inst

    def services(self):
        return children_of(self.master)

    def service_of(self, pid):
        args = cmdline(pid)
        return args[args.index("-n") + 1] if "-n" in args else os.path.basename(args[0])

    def assert_alive(self):
        self.assertIsNone(self.inst.proc.poll(), self.inst.log_text())

    def test_unchanged_service_changes_channel(self):
        # Verbose, the master logs each notice it takes.
        inst = self.start("flush unix n - n - - master_child\n", args=["-v"])
        path = inst.path("public", "flush")
        old_client = Client(self, path)
        old = old_client.answer()["pid"]
        start = inst.reload()
        inst.wait_for_log("reload -- version", start=start)
        # The old process is busy: a new client gets a new process, which
        # reports on the new channel.
        new_client = Client(self, path)
        new = new_client.answer()["pid"]
        self.assertNotEqual(new, old)
        # The old process finishes its client and exits.
        old_client.close()
        wait_until(lambda: old not in self.services(), what="the old process to exit")
        # The new one's notices count: once available it takes the next
        # client itself.
        available = re.compile(r"^master_status_event: pid %d gen \d+ avail 1$" % new)
        new_client.close()
        for count in (1, 2):
            inst.wait_for_log(available, count=count, start=start)
            client = Client(self, path)
            self.assertEqual(client.answer()["pid"], new)
            client.close()
        self.assertEqual(self.services(), [new])
        self.assertFalse([t for t in inst.log_texts() if t.startswith("warning:")],
                         inst.log_text())

    def test_removed_service_ends_quietly(self):
        inst = self.start("flush unix n - n - - master_child\n"
                          "rewrite unix n - n - - master_child\n")
        client = Client(self, inst.path("public", "rewrite"))
        busy = client.answer()["pid"]
        inst.write_master_cf("flush unix n - n - - master_child\n")
        start = inst.reload()
        inst.wait_for_log("reload -- version", start=start)
        # Busy, it does not watch its status channel: SIGTERM ends it.
        wait_until(lambda: busy not in self.services(), what="the removed service's process")
        self.assertEqual(client.file.read(), "")
        kept = Client(self, inst.path("public", "flush")).answer()["pid"]
        self.assertEqual(self.services(), [kept])
        self.assertFalse([t for t in inst.log_texts() if "killed by signal" in t],
                         inst.log_text())
        self.assert_alive()

    def test_process_ignoring_sigterm_is_killed(self):
        inst = self.start("flush unix n - n - - master_child once\n"
                          "stubborn unix n - n - - master_child ignore-term serve\n")
        stubborn_client = Client(self, inst.path("public", "stubborn"))
        stubborn = stubborn_client.answer()["pid"]
        kept_client = Client(self, inst.path("public", "flush"))
        kept = kept_client.answer()["pid"]
        inst.write_master_cf("flush unix n - n - - master_child once\n")
        start = inst.reload()
        began = time.monotonic()
        # While the master waits, a process of the kept service exits; it is
        # reaped by that wait with the usual bookkeeping.
        time.sleep(0.5)
        kept_client.close()
        inst.wait_for_log("warning: service stubborn(public/stubborn): pid %d ignored SIGTERM "
                          "-- killing" % stubborn, start=start, timeout=15)
        self.assertGreaterEqual(time.monotonic() - began, 4)
        inst.wait_for_log("killed by signal 9", start=start)
        wait_until(lambda: stubborn not in self.services(), what="the stubborn process to go")
        # Supervision goes on: the kept service starts a process again.
        client = Client(self, inst.path("public", "flush"))
        self.assertNotEqual(client.answer()["pid"], kept)
        self.assertFalse([t for t in inst.log_texts() if "unknown pid" in t], inst.log_text())
        self.assert_alive()

    def test_sigterm_reaches_every_process(self):
        inst = self.start("flush unix n - n - - master_child\n"
                          "rewrite unix n - n - - master_child\n"
                          "pickup fifo n - n 1 1 master_child idle\n")
        # Busy processes do not watch their status channel: only the
        # signal can end them while their clients stay.
        clients = [Client(self, inst.path("public", name)) for name in ("flush", "rewrite")]
        for client in clients:
            client.answer()
        wait_until(lambda: len(self.services()) == 3, what="three processes")
        self.assertEqual(inst.stop(), -signal.SIGTERM)
        self.assertEqual(inst.leftovers, [])
        for client in clients:
            self.assertEqual(client.file.read(), "")


if __name__ == "__main__":
    unittest.main()
