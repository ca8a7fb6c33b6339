"""logput: what reaches /dev/log (captured in a private mount namespace)
for words, standard input, levels, tags and syslog_name."""

import os
import unittest

from mini_instance import MiniInstance


class Logput(unittest.TestCase):

    def setUp(self):
        self.inst = MiniInstance(self, services=())
        self.inst.require_log()

    def logput(self, *args, input=b"", user="root"):
        argv = [os.path.join(self.inst.daemon_dir, "logput"), "-c", self.inst.config_dir]
        r = self.inst.run_as(user, argv + list(args), input=input, timeout=30)
        return r

    def records_until(self, marker):
        """The (tag, text) records up to and including the one that holds
        marker, which a last logput call sends."""
        self.inst.log.wait_for(marker)
        with self.inst.log.lock:
            records = [(tag, text) for tag, _, text in self.inst.log.records]
        return records[:[text for _, text in records].index(marker) + 1]

    def test_words_lines_and_levels(self):
        cases = [
            (("hello", "big", "world"), b"", ["hello big world"]),
            ((), b"one\ntwo words\n", ["one", "two words"]),
            (("-p", "WARNING", "careful"), b"", ["warning: careful"]),
            (("-p", "err", "oops"), b"", ["error: oops"]),
            (("-i", "same"), b"", ["same"]),
            ((), b"", []),
        ]
        for user in ("root", "nobody"):
            for args, data, _ in cases:
                r = self.logput(*args, input=data, user=user)
                self.assertEqual(r.returncode, 0, r.stderr)
        self.logput("end")
        texts = [text for _, text in self.records_until("end")]
        expected = [t for _, _, want in cases for t in want] * 2 + ["end"]
        self.assertEqual(texts, expected)

    def test_fatal_level_bad_severity_and_tags(self):
        r = self.logput("-p", "fatal", "going on")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.logput("-p", "debug", "x")
        self.assertEqual(r.returncode, 1)
        self.logput("-t", "mytag", "tagged")
        self.inst.write_main_cf(syslog_name="shop")
        self.logput("named")
        records = self.records_until("named")
        self.assertIn(("vantrel/logput", "fatal: going on"), records)
        self.assertIn(("vantrel/logput", 'fatal: bad severity: "debug"'), records)
        self.assertIn(("mytag", "tagged"), records)
        self.assertEqual(records[-1], ("shop/logput", "named"))


if __name__ == "__main__":
    unittest.main()
