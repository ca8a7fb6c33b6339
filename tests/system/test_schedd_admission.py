"""schedd admits queue files from incoming and deferred into active: the
queue-entry line, the readiness and time-stamp checks, locked files, the
flush service's group-read mark, the defer log, and files with nothing
left to deliver. The files come from the cleanup service."""

import fcntl
import os
import stat
import time
import unittest

from schedd_fixture import ScheddInstance


class ScheddAdmissionTest(unittest.TestCase):
    def test_admission_logs_the_queue_entry_once(self):
        s = ScheddInstance(self)
        s.start()
        qid = s.submit(["a@x.test", "b@y.test"])
        line = s.inst.wait_for_log("%s: from=<sender@example.test>" % qid)[0]
        self.assertRegex(line, r"%s: from=<sender@example\.test>, size=\d+, nrcpt=2 "
                         r"\(queue active\)" % qid)
        self.assertEqual(s.files("active"), [qid])
        self.assertEqual(s.files("incoming"), [])
        time.sleep(0.5)
        self.assertEqual(len(s.inst.wait_for_log("%s: from=<" % qid)), 1)

    def test_incomplete_file_waits_for_a_later_scan(self):
        s = ScheddInstance(self)
        s.start(schedd=False)
        qid = s.submit(["a@x.test"])
        os.chmod(s.inst.path("incoming", qid), 0o600)
        s.start_schedd()
        s.trigger("I")
        time.sleep(1)
        self.assertEqual(s.files("incoming"), [qid])
        os.chmod(s.inst.path("incoming", qid), 0o700)
        s.trigger("I")
        s.inst.wait_for_log("%s: from=<" % qid)
        self.assertEqual(s.files("active"), [qid])

    def test_time_stamps_one_second_ahead_admitted_later_ones_skipped(self):
        s = ScheddInstance(self)
        s.start(schedd=False)
        due, later = s.submit_many([["a@x.test"], ["b@x.test"]])
        s.move(due, "incoming", "deferred", ahead=1)
        s.move(later, "incoming", "deferred", ahead=30)
        s.start_schedd()
        s.inst.wait_for_log("%s: from=<" % due)
        time.sleep(0.5)
        self.assertEqual(s.files("deferred"), [later])
        self.assertNotIn("%s: from=<" % later, s.inst.log_text())
        # "A" ignores the time stamps.
        s.trigger("AD")
        s.inst.wait_for_log("%s: from=<" % later)

    def test_locked_file_goes_back_to_incoming_a_minute_ahead(self):
        s = ScheddInstance(self)
        s.start(schedd=False)
        qid = s.submit(["a@x.test"])
        fd = os.open(s.inst.path("incoming", qid), os.O_RDWR)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX)
            s.start_schedd()
            s.inst.wait_for_log("%s: skipped, still being delivered" % qid)
            ahead = os.stat(s.inst.path("incoming", qid)).st_mtime - time.time()
            self.assertGreater(ahead, 50)
            self.assertEqual(s.files("active"), [])
        finally:
            os.close(fd)

    def test_group_read_mark_revives_ignores_defer_transports_and_is_cleared(self):
        s = ScheddInstance(self, verbose=True, main_cf={"defer_transports": "slow"})
        s.start(schedd=False)
        marked, plain = s.submit_many([["a@filtered.test"], ["b@filtered.test"]])
        os.chmod(s.inst.path("incoming", marked), 0o740)
        defer_log = s.inst.path("defer", marked)
        with open(defer_log, "w") as f:
            f.write("old\n")
        s.start_schedd()
        s.inst.wait_for_log("%s: from=<" % marked)
        s.inst.wait_for_log("%s: from=<" % plain)
        s.inst.wait_for_log("end sorted recipient list", count=2)
        mode = stat.S_IMODE(os.stat(s.inst.path("active", marked)).st_mode)
        self.assertEqual(mode, 0o700)
        self.assertFalse(os.path.exists(defer_log))
        log = s.inst.log_text()
        self.assertIn("schedd_message_sort: a@filtered.test slow filtered.test", log)
        self.assertIn("schedd_message_sort: b@filtered.test retry 4.3.2 deferred transport", log)

    def test_file_with_every_recipient_done_is_removed(self):
        s = ScheddInstance(self)
        s.start(schedd=False)
        qid = s.submit(["a@x.test", "b@x.test"])
        for addr in ("a@x.test", "b@x.test"):
            s.mark_done("incoming", qid, addr)
        s.start_schedd()
        s.inst.wait_for_log("%s: removed" % qid)
        self.assertEqual(s.files("active"), [])
        self.assertNotIn("rcpt count mismatch", s.inst.log_text())


if __name__ == "__main__":
    unittest.main()
