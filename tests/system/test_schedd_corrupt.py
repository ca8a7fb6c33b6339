"""Damaged and hostile queue files end in "corrupt" with a warning, and
the queue manager that read them keeps running (same process)."""

import os
import unittest

from queue_file import record
from schedd_fixture import ScheddInstance


def queue_file(size=None, head=(("T", "1700000000 0"), ("S", "s@example.test")),
               rcpts=("a@x.test",), tail=b"", flags=0):
    """A file with a correct size record unless size is given; tail is
    raw bytes appended before the end record."""
    def build(size_text):
        out = record("C", size_text)
        for t, d in head:
            out += record(t, d)
        for r in rcpts:
            out += record("R", r)
        out += record("M", "")
        data_offset = len(out)
        out += record("N", "hello")
        data_size = len(out) - data_offset
        out += record("X", "")
        return out, data_offset, data_size
    fixed = "%15d %15d %15d %15d %15d"
    out, off, dsize = build(fixed % (0, 0, 0, 0, 0))
    text = size if size is not None else fixed % (dsize, off, len(rcpts), flags, dsize)
    out, _, _ = build(text)
    return out + tail + record("E", "")


class ScheddCorruptTest(unittest.TestCase):
    def test_damaged_files_go_to_corrupt(self):
        good = queue_file()
        # A pointer record that points at itself: a loop.
        loop_prefix = record("C", "%15d %15d %15d %15d %15d" % (0, 0, 0, 0, 0)) + \
            record("T", "1700000000 0") + record("S", "s@example.test")
        loop_offset = len(loop_prefix)
        pointer_loop = loop_prefix + record("p", "%15d" % loop_offset) + record("E", "")
        cases = [
            ("cutshort", good[:len(good) // 2], "missing end record"),
            ("pastend", good[:-2] + b"R\xff\xff\x7f", "missing end record"),
            ("ptrloop", pointer_loop, None),
            ("flags40", queue_file(flags=40), "invalid flags in size record"),
            ("overflow", queue_file(size="99999999999999999999999 10 1 0 0"),
             "invalid size record"),
            ("outside", queue_file(size="100 999999 1 0 0"), "invalid size record"),
            ("negative", queue_file(size="100 -5 1 0 0"), "invalid size record"),
            ("oldstyle", queue_file(size="5", tail=b"") .replace(b"M\x00", record("M", "99999")),
             "bad extra offset"),
            ("noS", queue_file(head=(("T", "1700000000 0"),)), "missing sender record"),
            ("noT", queue_file(head=(("S", "s@example.test"),)), "missing arrival time record"),
            ("noC", queue_file()[len(record("C", "x" * 79)):], "missing size record"),
            # A recipient ahead of the size record could never be marked done.
            ("rcptfirst", record("R", "a@x.test") + good, "recipient record at offset 0"),
            ("badattr", queue_file(head=(("T", "1700000000 0"), ("S", "s@x.test"),
                                         ("A", "noequals"))), "ignoring bad attribute"),
        ]
        s = ScheddInstance(self)
        for name, data, _ in cases:
            path = s.inst.path("incoming", name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o700)
            os.chown(path, s.owner.pw_uid, s.owner.pw_gid)
        s.start()
        s.inst.wait_for_log("saving corrupt file", count=len(cases), timeout=20)
        pid = s.pid()
        self.assertIsNotNone(pid)
        log = s.inst.log_text()
        for name, _, warning in cases:
            with self.subTest(name):
                self.assertIn(name, s.files("corrupt"))
                self.assertIn('saving corrupt file "%s"' % name, log)
                if warning:
                    self.assertRegex(log, r"(?m)^warning: %s: .*%s" % (name, warning)
                                     if warning != "bad extra offset" else warning)
        # The manager is still the same process and still admits mail.
        qid = s.submit(["a@x.test"])
        s.inst.wait_for_log("%s: from=<" % qid)
        self.assertEqual(s.pid(), pid)
        self.assertNotIn("fatal", log)
        self.assertNotIn("panic", log)


if __name__ == "__main__":
    unittest.main()
