"""The queue manager's two in-place edits on a file the cleanup service
wrote: the delay-warning time rewritten to 0 in the same 15 characters,
and the "trace_flags" record killed ("K"); nothing else in the file
moves."""

import os
import subprocess
import unittest

from schedd_fixture import ScheddInstance


class ScheddRecordEditTest(unittest.TestCase):
    def test_warning_time_and_trace_record_edited_in_place(self):
        s = ScheddInstance(self, main_cf={"delay_warning_time": "4h"})
        s.start(schedd=False)
        qid = s.submit(["a@x.test", "b@y.test"], envelope=["A trace_flags=1024"])
        s.move(qid, "incoming", "active")
        before = s.inst.dump("active", qid)
        size = os.path.getsize(s.inst.path("active", qid))
        warn = [r for r in before if r[1] == "W"]
        trace = [r for r in before if r[1] == "A" and r[3] == "trace_flags=1024"]
        self.assertEqual(len(warn), 1, before)
        self.assertEqual(len(trace), 1, before)
        self.assertGreater(int(warn[0][3]), 0)

        env = dict(os.environ, MAIL_CONFIG=s.inst.config_dir)
        r = subprocess.run([s.inst.tool("schedd_record_edit"), qid], capture_output=True,
                           text=True, timeout=30, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        first, second = r.stdout.splitlines()
        self.assertEqual(first, "warn_time=%s warn_offset=%d tflags=1024 tflags_offset=%d" % (
            warn[0][3].strip(), warn[0][0], trace[0][0]))
        self.assertEqual(second, "warn_time=0 warn_offset=%d tflags=0 tflags_offset=0" %
                         warn[0][0])

        after = s.inst.dump("active", qid)
        self.assertEqual(os.path.getsize(s.inst.path("active", qid)), size)
        expected = [(o, "K", n, d) if o == trace[0][0] else
                    (o, t, n, "%15d" % 0) if o == warn[0][0] else (o, t, n, d)
                    for o, t, n, d in before]
        self.assertEqual(after, expected)


if __name__ == "__main__":
    unittest.main()
