"""The sender address of address verification probes, made and recognised
through the real rewriting service under the harness's master
(tests/tools/verify_sender_driver)."""

import os
import subprocess
import unittest

from mail_instance import TOOLS_DIR, MailInstance, clean_environment

DRIVER = os.path.abspath(os.path.join(TOOLS_DIR, "verify_sender_driver"))
MASTER_CF = "rewrite unix - - n - - rewrited\n"
MAIN_CF = {
    "myhostname": "mx.example.com",
    "mydomain": "example.com",
    "myorigin": "origin.test",
}
# Period 2000 at a time to live of 3600 seconds; 2000 is "22J" in base 31.
PERIOD_TIME = 2000 * 3600 + 1800


class VerifySenderTest(unittest.TestCase):
    def drive(self, settings, requests, clock=None, rewrited=True):
        inst = MailInstance(self, master_cf=MASTER_CF if rewrited else "")
        inst.write_main_cf(**dict(MAIN_CF, **settings))
        if rewrited:
            inst.start()
        env = clean_environment()
        env["MAIL_CONFIG"] = inst.config_dir
        argv = [DRIVER] + (["-t", str(clock)] if clock is not None else [])
        return subprocess.run(argv, input="".join(r + "\n" for r in requests),
                              capture_output=True, text=True, timeout=30, env=env)

    def answers(self, settings, requests, clock=None):
        r = self.drive(settings, requests, clock)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split("\n")[:len(requests)]

    def test_double_bounce_completed_with_the_local_domain(self):
        self.assertEqual(self.answers({"address_verify_sender": "double-bounce"}, [
            "make",
            "valid double-bounce@origin.test",
            "valid Double-Bounce@ORIGIN.test",
            "valid double-bouncex@origin.test",
            "valid double-bounce@other.test",
            "valid double-bounce",
        ]), [
            "double-bounce@origin.test",
            "double-bounce@origin.test",
            "double-bounce@origin.test",
            "(null)",
            "(null)",
            "(null)",
        ])

    def test_the_default_is_the_double_bounce_sender(self):
        self.assertEqual(self.answers({}, ["make"]), ["double-bounce@origin.test"])

    def test_a_time_stamp_within_one_period_is_current(self):
        self.assertEqual(self.answers(
            {"address_verify_sender": "probe", "address_verify_sender_ttl": "3600s"}, [
                "make",
                "valid probe22J@origin.test",
                "valid probe22H@origin.test",
                "valid probe22K@origin.test",
                "valid probe22G@origin.test",
                "valid probe22L@origin.test",
                "valid probe@origin.test",
                "valid probe22Jx@origin.test",
                "valid probe" + "Z" * 30 + "@origin.test",
            ], clock=PERIOD_TIME), [
                "probe22J@origin.test",
                "probe@origin.test",
                "probe@origin.test",
                "probe@origin.test",
                "(null)",
                "(null)",
                "(null)",
                "(null)",
                "(null)",
            ])

    def test_the_stamp_goes_before_the_domain(self):
        self.assertEqual(self.answers(
            {"address_verify_sender": "probe@probes.test", "address_verify_sender_ttl": "1h"},
            ["make", "valid probe22J@probes.test"], clock=PERIOD_TIME),
            ["probe22J@probes.test", "probe@probes.test"])

    def test_the_null_sender_matches_only_the_empty_address(self):
        self.assertEqual(self.answers({"address_verify_sender": "<>"}, [
            "make", "valid ", "valid <>", "valid double-bounce@origin.test",
        ]), ["", "", "(null)", "(null)"])

    def test_an_at_sign_at_either_end_is_fatal(self):
        for value, word in (("@origin.test", "start"), ("probe@", "end")):
            with self.subTest(value=value):
                r = self.drive({"address_verify_sender": value}, ["make"], rewrited=False)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn('parameter address_verify_sender: value "%s" must not %s with '
                              "'@'" % (value, word), r.stderr)


if __name__ == "__main__":
    unittest.main()
