"""Reading and resolving recipients, seen in the verbose sorted list
("schedd_message_sort: recipient transport queue")."""

import os
import re
import struct
import time
import unittest

from schedd_fixture import ScheddInstance, envelope


def sorted_list(log, addrs=None):
    rows = []
    for line in log.splitlines():
        m = re.search(r"schedd_message_sort: (\S*) (\S+) (.+)$", line)
        if m:
            rows.append(m.groups())
    return rows


def record_types(path):
    """The type letters of the records of a queue file."""
    data = open(path, "rb").read()
    types, pos = [], 0
    while pos < len(data):
        rtype = chr(data[pos])
        pos += 1
        length, shift = 0, 0
        while True:
            b = data[pos]
            pos += 1
            length |= (b & 0x7f) << shift
            shift += 7
            if not b & 0x80:
                break
        types.append((rtype, data[pos:pos + length].decode(errors="replace")))
        pos += length
    return types


class ScheddResolveTest(unittest.TestCase):
    def test_batches_of_a_large_message(self):
        s = ScheddInstance(self, verbose=True)
        s.write("incoming", "BIG", envelope(rcpts=["u%05d@d%d.test" % (i, i % 7)
                                                    for i in range(12000)]))
        s.start()
        lines = s.inst.wait_for_log("BIG: from=<", timeout=30)
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"nrcpt=12000 \(queue active\)")
        s.inst.wait_for_log("BIG: recipient limit 5000", timeout=30)
        # Tens of thousands of verbose lines: look once a second rather than
        # at every line.
        deadline = time.monotonic() + 120
        while (time.monotonic() < deadline and
               not any("end sorted recipient list" in t for t in s.inst.log_texts())):
            time.sleep(1)
        rows = sorted_list(s.inst.log_text())
        self.assertEqual(len(rows), 5000)
        # Grouped by transport and queue.
        self.assertEqual(rows, sorted(rows, key=lambda r: (r[1], r[2])))

    def test_routing_cases(self):
        s = ScheddInstance(self, verbose=True, main_cf={
            "defer_transports": "slow",
            "recipient_delimiter": "+",
        })
        s.write("incoming", "N1", envelope(rcpts=["n6", "Ra@x.test", "n3", "Rb@x.test", "n17",
                                                  "Rc@x.test"]))
        s.write("incoming", "R1", envelope(rcpts=["a@x.test", "b@y.test"],
                                           extra=[">redirected"]))
        s.write("incoming", "L1", envelope(rcpts=["a@x.test", "b@y.test"],
                                           extra=["Lfilter:"]))
        s.write("incoming", "L2", envelope(rcpts=["a@x.test"],
                                           extra=["Lfilter:[127.0.0.1]:10025"]))
        s.write("incoming", "Q1", envelope(rcpts=["x@filtered.test", "R", "User+Ext@local.test",
                                                  "double-bounce@local.test"]))
        s.start()
        for qid in ("N1", "R1", "L1", "L2", "Q1"):
            s.inst.wait_for_log("%s: from=<" % qid)
        s.inst.wait_for_log("end sorted recipient list", count=5)
        log = s.inst.log_text()
        rows = sorted_list(log)

        self.assertIn("N1: ignoring malformed DSN notify flags <3>", log)
        self.assertIn("N1: ignoring malformed DSN notify flags <17>", log)
        self.assertNotIn("notify flags <6>", log)

        # local delivers one recipient at a time: a queue per recipient.
        self.assertIn(("redirected@local.test", "local", "redirected@local.test"), rows)
        self.assertIn(("b@y.test", "(none)", "(none)"), rows)

        self.assertIn(("a@x.test", "filter", "x.test"), rows)
        self.assertIn(("b@y.test", "filter", "y.test"), rows)
        self.assertIn(("a@x.test", "filter", "[127.0.0.1]:10025"), rows)

        self.assertIn(("x@filtered.test", "retry", "4.3.2 deferred transport"), rows)
        self.assertIn(("", "error", "5.1.3 null recipient address"), rows)
        self.assertIn(("User+Ext@local.test", "local", "user@local.test"), rows)
        self.assertIn(("double-bounce@local.test", "(none)", "(none)"), rows)
        self.assertRegex(log, r"Q1: to=<double-bounce@local.test>.*status=sent")
        marked = [t for t, d in record_types(s.inst.path("active", "Q1"))
                  if d == "double-bounce@local.test"]
        self.assertEqual(marked, ["D"])

    def test_redirect_keeps_only_the_first_recipient(self):
        s = ScheddInstance(self, verbose=True)
        s.write("incoming", "R2", envelope(rcpts=["a@x.test", "b@y.test", "c@z.test"],
                                           extra=[">elsewhere@r.test"]))
        s.start()
        s.inst.wait_for_log("end sorted recipient list")
        rows = sorted_list(s.inst.log_text())
        queued = [r for r in rows if r[1] != "(none)"]
        self.assertEqual(queued, [("elsewhere@r.test", "smtp", "r.test")])


if __name__ == "__main__":
    unittest.main()
