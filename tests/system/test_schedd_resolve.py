"""Reading and resolving recipients, seen in the verbose sorted list
("schedd_message_sort: recipient transport queue"): files from the
cleanup service, routes from the rewriting service."""

import re
import time
import unittest

from schedd_fixture import MYHOSTNAME, ScheddInstance, envelope


def sorted_list(log, addrs=None):
    rows = []
    for line in log.splitlines():
        m = re.search(r"schedd_message_sort: (\S*) (\S+) (.+)$", line)
        if m:
            rows.append(m.groups())
    return rows


class ScheddResolveTest(unittest.TestCase):
    def test_batches_of_a_large_message(self):
        s = ScheddInstance(self, verbose=True)
        s.start(schedd=False)
        qid = s.submit(["u%05d@d%d.test" % (i, i % 7) for i in range(12000)])
        s.start_schedd()
        lines = s.inst.wait_for_log("%s: from=<" % qid, timeout=30)
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"nrcpt=12000 \(queue active\)")
        s.inst.wait_for_log("%s: recipient limit 5000" % qid, timeout=30)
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

    def test_malformed_notify_flags(self):
        # The cleanup service drops malformed notify records itself, so
        # this file is made by hand.
        s = ScheddInstance(self)
        s.write("incoming", "N1", envelope(rcpts=["n6", "Ra@x.test", "n3", "Rb@x.test", "n17",
                                                  "Rc@x.test"]))
        s.start()
        s.inst.wait_for_log("N1: from=<")
        log = s.inst.log_text()
        self.assertIn("N1: ignoring malformed DSN notify flags <3>", log)
        self.assertIn("N1: ignoring malformed DSN notify flags <17>", log)
        self.assertNotIn("notify flags <6>", log)

    def test_routing_cases(self):
        s = ScheddInstance(self, verbose=True, main_cf={
            "defer_transports": "slow",
            "recipient_delimiter": "+",
        })
        s.start()
        local = "@" + MYHOSTNAME
        s.submit(["a@x.test", "b@y.test"], envelope=["> redirected"])
        s.submit(["a@x.test", "b@y.test"], envelope=["L filter:"])
        s.submit(["a@x.test"], envelope=["L filter:[127.0.0.1]:10025"])
        qid = s.submit(["x@filtered.test", "User+Ext" + local, "double-bounce" + local])
        s.inst.wait_for_log("end sorted recipient list", count=4)
        log = s.inst.log_text()
        rows = sorted_list(log)

        # local delivers one recipient at a time: a queue per recipient.
        self.assertIn(("redirected" + local, "local", "redirected" + local), rows)
        self.assertIn(("b@y.test", "(none)", "(none)"), rows)

        self.assertIn(("a@x.test", "filter", "x.test"), rows)
        self.assertIn(("b@y.test", "filter", "y.test"), rows)
        self.assertIn(("a@x.test", "filter", "[127.0.0.1]:10025"), rows)

        self.assertIn(("x@filtered.test", "retry", "4.3.2 deferred transport"), rows)
        self.assertIn(("User+Ext" + local, "local", "user" + local), rows)
        self.assertIn(("double-bounce" + local, "(none)", "(none)"), rows)
        self.assertRegex(log, r"%s: to=<double-bounce@%s>.*status=sent" % (qid, MYHOSTNAME))
        marked = [t for _, t, _, d in s.inst.dump("active", qid)
                  if d == "double-bounce" + local and t in ("R", "D")]
        self.assertEqual(marked, ["D"])

    def test_null_recipient_goes_to_the_error_transport(self):
        # The rewriting service never answers with an empty address; a
        # resolver that does stands in for it.
        s = ScheddInstance(self, verbose=True, resolver_delay=0)
        s.write("incoming", "E1", envelope(rcpts=["R", "a@x.test"]))
        s.start()
        s.inst.wait_for_log("end sorted recipient list")
        rows = sorted_list(s.inst.log_text())
        self.assertIn(("", "error", "5.1.3 null recipient address"), rows)

    def test_redirect_keeps_only_the_first_recipient(self):
        s = ScheddInstance(self, verbose=True)
        s.start()
        s.submit(["a@x.test", "b@y.test", "c@z.test"], envelope=["> elsewhere@r.test"])
        s.inst.wait_for_log("end sorted recipient list")
        rows = sorted_list(s.inst.log_text())
        queued = [r for r in rows if r[1] != "(none)"]
        self.assertEqual(queued, [("elsewhere@r.test", "smtp", "r.test")])


if __name__ == "__main__":
    unittest.main()
