"""Master endpoints and wake-ups: owners and modes of local endpoints, the
wake-up "W" through a FIFO, TCP listen backlogs, and the private-directory
check."""

import os
import stat
import time
import unittest

from mail_instance import MailInstance, free_port, tcp_listeners


def read_fifo(path, wait):
    """What the FIFO holds after wait seconds (read without blocking)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        time.sleep(wait)
        try:
            return os.read(fd, 100)
        except BlockingIOError:
            return b""
    finally:
        os.close(fd)


class MasterEndpointTest(unittest.TestCase):
    def test_local_endpoint_owners_and_modes(self):
        inst = MailInstance(self, master_cf="pickup fifo n - n - 1 pickupd\n"
                                            "rewrite unix - - n - - rewrited\n"
                                            "flush unix n - n - - flushd\n"
                                            "ingress pass - - n - - ingressd\n")
        inst.start()
        for path, kind in [(inst.path("public", "pickup"), stat.S_ISFIFO),
                           (inst.path("private", "rewrite"), stat.S_ISSOCK),
                           (inst.path("public", "flush"), stat.S_ISSOCK),
                           (inst.path("private", "ingress"), stat.S_ISSOCK)]:
            st = os.lstat(path)
            self.assertTrue(kind(st.st_mode), path)
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o622, path)
            self.assertEqual(st.st_uid, inst.owner.pw_uid, path)

    def test_fifo_wakeups(self):
        # The wake-up starts a process; an idle one never reads the FIFO,
        # so the test sees every wake-up.
        inst = MailInstance(self, master_cf="pickup fifo n - n 2 1 master_child idle\n"
                                            "quiet fifo n - n 0 1 pickupd\n"
                                            "later fifo n - n 1? 1 pickupd\n")
        inst.start()
        # One at start, then one every two seconds.
        first = read_fifo(inst.path("public", "pickup"), 0)
        self.assertTrue(first and first == b"W" * len(first), first)
        later = read_fifo(inst.path("public", "pickup"), 4.5)
        self.assertGreaterEqual(len(later), 2)
        self.assertEqual(later, b"W" * len(later))
        # No wake-up time, or one that waits for a first process: nothing.
        self.assertEqual(read_fifo(inst.path("public", "quiet"), 0), b"")
        self.assertEqual(read_fifo(inst.path("public", "later"), 0), b"")

    def test_listen_backlog(self):
        ports = [free_port() for _ in range(3)]
        inst = MailInstance(self, main_cf={"default_process_limit": "30"}, master_cf=(
            "127.0.0.1:%d inet n - n - 0 ingressd\n"
            "127.0.0.1:%d inet n - n - 250 ingressd\n"
            "127.0.0.1:%d inet n - n - 5 ingressd\n" % tuple(ports)))
        inst.start()
        listeners = tcp_listeners()
        self.assertEqual([listeners[p][0] for p in ports], [30, 250, 30])

    def test_private_directory_warning(self):
        inst = MailInstance(self, master_cf="rewrite unix - - n - - rewrited\n")
        inst.require_log()
        os.chmod(inst.path("private"), 0o750)
        inst.start()
        inst.wait_for_log("warning: private directory %s: not owned by vantrel or open to group "
                          "or others" % inst.path("private"))

    def test_no_warning_for_a_sound_private_directory(self):
        inst = MailInstance(self, master_cf="rewrite unix - - n - - rewrited\n")
        inst.require_log()
        inst.start()
        self.assertFalse([t for t in inst.log_texts() if "private directory" in t])


if __name__ == "__main__":
    unittest.main()
