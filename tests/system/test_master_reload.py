"""Master reload on SIGHUP: unchanged services keep their listeners and get
a wake-up at once, removed ones close, a re-written address is bound again,
and parameters that need a stop and start are warned about at every
reload."""

import os
import stat
import time
import unittest

from mail_instance import MailInstance, free_port, tcp_listeners, wait_until


def listener_inodes():
    return {port: inode for port, (_, inode) in tcp_listeners().items()}


class MasterReloadTest(unittest.TestCase):
    def start(self, master_cf, **kw):
        self.inst = MailInstance(self, master_cf=master_cf, **kw)
        self.inst.start()
        self.pid = self.inst.proc.pid
        return self.inst

    def assert_alive(self):
        self.assertIsNone(self.inst.proc.poll(), self.inst.log_text())

    def fifo(self, name):
        fd = os.open(self.inst.path("public", name), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        return fd

    def read_wakeups(self, fd, timeout=10):
        def ready():
            try:
                return os.read(fd, 100)
            except BlockingIOError:
                return b""
        return wait_until(ready, timeout, "a wake-up")

    def test_unchanged_services_keep_their_listeners(self):
        port = free_port()
        # An idle process (started by the wake-up) leaves them to the test.
        table = ("pickup fifo n - n 100 1 master_child idle\n"
                 "rewrite unix - - n - - rewrited\n"
                 "127.0.0.1:%d inet n - n - - ingressd\n" % port)
        inst = self.start(table)
        fifo = self.fifo("pickup")
        self.assertEqual(self.read_wakeups(fifo), b"W")
        before = [os.stat(p).st_ino for p in inst.local_endpoints()]
        inet_before = listener_inodes()[port]

        inst.reload()
        # Restarted with a new status channel: a wake-up at once.
        self.assertEqual(self.read_wakeups(fifo), b"W")
        if inst.log is not None:
            inst.wait_for_log("reload -- version")
        self.assert_alive()
        self.assertEqual([os.stat(p).st_ino for p in inst.local_endpoints()], before)
        self.assertEqual(listener_inodes()[port], inet_before)

    def test_removed_port_is_closed(self):
        kept, removed = free_port(), free_port()
        inst = self.start("127.0.0.1:%d inet n - n - - ingressd\n"
                          "127.0.0.1:%d inet n - n - - ingressd\n" % (kept, removed))
        kept_inode = listener_inodes()[kept]
        self.assertIn(removed, listener_inodes())
        inst.write_master_cf("127.0.0.1:%d inet n - n - - ingressd\n" % kept)
        inst.reload()
        wait_until(lambda: removed not in listener_inodes(), what="port %d closed" % removed)
        self.assert_alive()
        self.assertEqual(listener_inodes().get(kept), kept_inode)

    def test_address_rewritten_to_a_host_name(self):
        port = free_port()
        inst = self.start("127.0.0.1:%d inet n - n - - ingressd\n" % port)
        old_inode = listener_inodes()[port]
        # The same address by name is another service, which can bind only
        # once the old one has let go.
        inst.write_master_cf("localhost:%d inet n - n - - ingressd\n" % port)
        inst.reload()
        wait_until(lambda: listener_inodes().get(port, old_inode) != old_inode,
                   what="a new listener on port %d" % port)
        time.sleep(0.2)
        self.assert_alive()
        self.assertIn(port, listener_inodes())

    def test_host_resolving_otherwise_is_a_new_service(self):
        port = free_port()
        name = "vantrel-test-host"
        inst = self.start("%s:%d inet n - n - - ingressd\n" % (name, port),
                          hosts="127.0.0.1 %s\n" % name)

        def listening():
            return [a for a in ("127.0.0.1", "127.0.0.2") if port in tcp_listeners(a)]

        self.assertEqual(listening(), ["127.0.0.1"])
        # The same name now has two addresses: two listeners, not the one
        # the live service holds.
        inst.set_hosts("127.0.0.1 %s\n127.0.0.2 %s\n" % (name, name))
        inst.reload()
        wait_until(lambda: listening() == ["127.0.0.1", "127.0.0.2"], what="two listeners")
        self.assert_alive()

    def test_transport_change_is_a_new_service(self):
        inst = self.start("flush unix n - n - - flushd\n")
        inst.write_master_cf("flush fifo n - n - 1 flushd\n")
        inst.reload()
        wait_until(lambda: stat.S_ISFIFO(os.lstat(inst.path("public", "flush")).st_mode),
                   what="a FIFO in place of the socket")
        self.assert_alive()

    def test_queue_directory_change_is_refused_at_every_reload(self):
        inst = self.start("pickup fifo n - n - 1 pickupd\n")
        inst.require_log()
        elsewhere = os.path.join(inst.root, "elsewhere")
        os.mkdir(elsewhere)
        inst.write_main_cf(queue_directory=elsewhere)
        expected = ["warning: ignoring queue_directory parameter value change",
                    'warning: old value: "%s", new value: "%s"' % (inst.queue_dir, elsewhere),
                    "warning: to change queue_directory, stop and start Vantrel"]
        for count in (1, 2):
            inst.reload()
            inst.wait_for_log("reload -- version", count=count)
            for text in expected:
                inst.wait_for_log(text, count=count)
            self.assert_alive()
            self.assertEqual(os.readlink("/proc/%d/cwd" % self.pid), inst.queue_dir)

    def test_inet_interfaces_change_is_refused(self):
        port = free_port()
        inst = self.start("%d inet n - n - - ingressd\n" % port)
        inst.require_log()
        inst.write_main_cf(inet_interfaces="127.0.0.2")
        inst.reload()
        inst.wait_for_log("warning: service %d: ignoring inet_interfaces change" % port)
        inst.wait_for_log("warning: to change inet_interfaces, stop and start Vantrel")
        self.assert_alive()
        self.assertIn(port, tcp_listeners("127.0.0.1"))

    def test_syntax_error_on_reload_stops_the_master(self):
        inst = self.start("pickup fifo n - n - 1 pickupd\n")
        inst.write_master_cf("pickup fifo n - n - 1 -\n")
        inst.reload()
        self.assertEqual(inst.proc.wait(10), 1)
        if inst.log is not None:
            inst.wait_for_log('line 1: field "command" has no default value')


if __name__ == "__main__":
    unittest.main()
