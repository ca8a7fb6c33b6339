"""schedd admits queue files from incoming and deferred into active: the
queue-entry line, the readiness and time-stamp checks, locked files, the
flush service's group-read mark, the defer log, and files with nothing
left to deliver."""

import fcntl
import os
import stat
import struct
import time
import unittest

from schedd_fixture import ScheddInstance, envelope


class ScheddAdmissionTest(unittest.TestCase):
    def setUp(self):
        self.s = ScheddInstance(self)

    def test_admission_logs_the_queue_entry_once(self):
        self.s.write("incoming", "A1", envelope(rcpts=["a@x.test", "b@y.test"]))
        self.s.start()
        line = self.s.inst.wait_for_log("A1: from=<sender@example.test>")[0]
        self.assertRegex(line, r"A1: from=<sender@example\.test>, size=\d+, nrcpt=2 \(queue active\)")
        self.assertEqual(self.s.files("active"), ["A1"])
        self.assertEqual(self.s.files("incoming"), [])

    def test_incomplete_file_waits_for_a_later_scan(self):
        self.s.write("incoming", "B1", envelope(rcpts=["a@x.test"]), mode=0o600)
        self.s.start()
        self.s.trigger("I")
        time.sleep(1)
        self.assertEqual(self.s.files("incoming"), ["B1"])
        os.chmod(self.s.inst.path("incoming", "B1"), 0o700)
        self.s.trigger("I")
        self.s.inst.wait_for_log("B1: from=<")
        self.assertEqual(self.s.files("active"), ["B1"])

    def test_time_stamps_one_second_ahead_admitted_two_skipped(self):
        self.s.write("deferred", "C1", envelope(rcpts=["a@x.test"]), mtime=1)
        self.s.write("deferred", "C2", envelope(rcpts=["a@x.test"]), mtime=30)
        self.s.start()
        self.s.inst.wait_for_log("C1: from=<")
        time.sleep(0.5)
        self.assertEqual(self.s.files("deferred"), ["C2"])
        self.assertNotIn("C2: from=<", self.s.inst.log_text())
        # "A" ignores the time stamps.
        self.s.trigger("AD")
        self.s.inst.wait_for_log("C2: from=<")

    def test_locked_file_goes_back_to_incoming_a_minute_ahead(self):
        self.s.write("incoming", "D1", envelope(rcpts=["a@x.test"]))
        fd = os.open(self.s.inst.path("incoming", "D1"), os.O_RDWR)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX)
            self.s.start()
            self.s.inst.wait_for_log("D1: skipped, still being delivered")
            ahead = os.stat(self.s.inst.path("incoming", "D1")).st_mtime - time.time()
            self.assertGreater(ahead, 50)
            self.assertEqual(self.s.files("active"), [])
        finally:
            os.close(fd)

    def test_group_read_mark_is_cleared_and_defer_log_removed(self):
        self.s.write("incoming", "E1", envelope(rcpts=["a@x.test"]), mode=0o740)
        defer_log = self.s.inst.path("defer", "E1")
        with open(defer_log, "w") as f:
            f.write("old\n")
        self.s.start()
        self.s.inst.wait_for_log("E1: from=<")
        mode = stat.S_IMODE(os.stat(self.s.inst.path("active", "E1")).st_mode)
        self.assertEqual(mode, 0o700)
        self.assertFalse(os.path.exists(defer_log))

    def test_file_with_every_recipient_done_is_removed(self):
        self.s.write("incoming", "F1", envelope(rcpts=["Da@x.test", "Db@x.test"]))
        self.s.start()
        self.s.inst.wait_for_log("F1: removed")
        self.assertEqual(self.s.files("active"), [])
        self.assertNotIn("rcpt count mismatch", self.s.inst.log_text())


if __name__ == "__main__":
    unittest.main()
