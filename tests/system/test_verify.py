"""The address verification service under the harness's master: probes
posted through the real cleanup service, results from the queue manager
and the local agent, the cache in memory, in dbm files and through
tablewrite, the unavailable default table, expiry, refresh and cleanup.
Requests go through the real client (tests/tools/verify_driver); bad
requests are raw attribute lists."""

import os
import socket
import subprocess
import time
import unittest

from mail_instance import MAIL_OWNER, TOOLS_DIR, clean_environment, wait_until
from mini_instance import MYHOSTNAME, MiniInstance

VERIFY_DRIVER = os.path.abspath(os.path.join(TOOLS_DIR, "verify_driver"))
DICT_DRIVER = os.path.abspath(os.path.join(TOOLS_DIR, "dict_driver"))
VERIFY_LINE = "verify unix - - n - 1 verify\n"
TABLEWRITE_LINE = "tablewrite unix - - n - 1 tablegate\n"
PENDING = "status=0 recipient_status=3 reason=Address verification in progress"
MTA_VERIFY = 0x100


class VerifyCase(unittest.TestCase):
    services = ("cleanup", "rewrited")
    main_cf = {"address_verify_map": ""}
    extra_master_cf = ""

    def setUp(self):
        self.inst = MiniInstance(self, services=self.services, main_cf=dict(self.main_cf),
                                 master_cf=VERIFY_LINE + self.extra_master_cf)
        self.cache = os.path.join(self.inst.data_dir, "verify_cache")
        self.prepare()
        self.inst.start()
        self.inst.require_log()

    def prepare(self):
        pass

    def ask(self, *requests):
        env = clean_environment()
        env["MAIL_CONFIG"] = self.inst.config_dir
        r = subprocess.run([VERIFY_DRIVER], input="".join(q + "\n" for q in requests), env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines()

    def complete_probes(self):
        """The queue files in incoming that cleanup has finished: those
        with all three owner permission bits."""
        found = []
        for name in self.inst.queue_ids("incoming"):
            try:
                if os.stat(self.inst.path("incoming", name)).st_mode & 0o700 == 0o700:
                    found.append(name)
            except FileNotFoundError:
                pass
        return found

    def probes(self, count):
        """Waits until incoming holds count finished probes; returns their
        ids."""
        wait_until(lambda: len(self.complete_probes()) >= count, what="%d probes" % count)
        return self.complete_probes()

    def cached(self, *keys):
        r = subprocess.run([DICT_DRIVER, "dbm:" + self.cache],
                           input="".join("get %s\n" % k for k in keys), capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines()


class MemoryCache(VerifyCase):

    def test_unknown_address_is_probed_once(self):
        self.assertEqual(self.ask("query alice@remote.test"), [PENDING])
        [probe] = self.probes(1)
        records = self.inst.dump("incoming", probe)
        kinds = {kind: data for _, kind, _, data in records if kind in "SR"}
        self.assertEqual(kinds["S"], "double-bounce@" + MYHOSTNAME)
        self.assertEqual(kinds["R"], "alice@remote.test")
        self.assertIn("trace_flags=%d" % MTA_VERIFY, [d for _, k, _, d in records if k == "A"])
        # No content: only the headers that the posting itself writes and
        # those cleanup adds to local mail.
        body = [d for _, k, _, d in records if k in "NL"]
        own = ("Received:", "Date:", "\\x09", "Message-Id: <", "From: ")
        self.assertFalse([d for d in body if not d.startswith(own)], body)
        # The second query finds the probe time: no new probe. A query
        # for another address after it shows the order.
        self.assertEqual(self.ask("query alice@remote.test", "query bob@remote.test"),
                         [PENDING, PENDING])
        self.assertEqual(len(self.probes(2)), 2)
        recipients = [[d for _, k, _, d in self.inst.dump("incoming", q) if k == "R"][0]
                      for q in self.complete_probes()]
        self.assertEqual(sorted(recipients), ["alice@remote.test", "bob@remote.test"])

    def test_updates(self):
        self.assertEqual(self.ask("update a@x.test 0 delivered", "query a@x.test",
                                  "update a@x.test 2 bounced", "query a@x.test",
                                  "update a@x.test 5 what", "update b@x.test 1 later",
                                  "query b@x.test", "update b@x.test 0 now fine",
                                  "query b@x.test"),
                         ["status=0", "status=0 recipient_status=0 reason=delivered",
                          "status=0", "status=0 recipient_status=0 reason=delivered",
                          "status=-2", "status=0",
                          "status=0 recipient_status=1 reason=later",
                          "status=0", "status=0 recipient_status=0 reason=now fine"])
        self.inst.wait_for_log("warning: bad recipient status 5 for recipient a@x.test")

    def raw(self, data):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.settimeout(10)
        s.connect(self.inst.path("private", "verify"))
        s.sendall(data)
        reply = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return reply
            reply += chunk
            if reply.endswith(b"\0\0"):
                return reply

    def test_bad_requests(self):
        self.assertEqual(self.raw(b"request\0bogus\0\0"), b"status\0" + b"4294967294\0\0")
        self.inst.wait_for_log('warning: unrecognized request: "bogus", ignored')
        # Not as listed: no reply, and the connection is closed.
        for data in (b"request\0query\0\0", b"request\0query\0address\0a@b\0extra\0x\0\0",
                     b"request\0update\0address\0a@b\0recipient_status\0x\0reason\0r\0\0"):
            self.assertEqual(self.raw(data), b"", data)


class Delivery(VerifyCase):
    services = ("cleanup", "rewrited", "schedd", "local")
    main_cf = {"address_verify_map": "", "alias_maps": "", "biff": "no"}

    def test_probe_results(self):
        known, unknown = "%s@%s" % (MAIL_OWNER, MYHOSTNAME), "nosuchuser@%s" % MYHOSTNAME
        self.assertEqual(self.ask("query " + known, "query " + unknown), [PENDING, PENDING])

        def answered(addr, status):
            line = self.ask("query " + addr)[0]
            return line if "recipient_status=%d" % status in line else None
        wait_until(lambda: answered(known, 0), timeout=30, what="a deliverable address")
        line = wait_until(lambda: answered(unknown, 2), timeout=30, what="an unknown user")
        line = self.ask("query " + unknown)[0]
        self.assertIn("unknown user", line)
        self.assertIn("nosuchuser", line)


class DbmCache(VerifyCase):
    main_cf = {"address_verify_map": "dbm:$data_directory/verify_cache"}

    def prepare(self):
        # An entry with neither time, written before the service holds
        # the table.
        r = subprocess.run([DICT_DRIVER, "-w", "dbm:" + self.cache], input="put zero@x.test "
                           "0:0:0:never\n", capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in os.listdir(self.inst.data_dir):
            os.chown(os.path.join(self.inst.data_dir, name), self.inst.owner.pw_uid,
                     self.inst.owner.pw_gid)

    def test_entries_on_disk(self):
        self.assertEqual(self.ask("query zero@x.test"), [PENDING])
        self.inst.wait_for_log("warning: bad address verify table entry: 0:0:0:never")
        self.assertEqual(self.ask("update user:1@x.test 0 fine", "update user:1@x.test 2 gone",
                                  "update user:1@x.test 5 what"),
                         ["status=0", "status=0", "status=-2"])
        [value] = self.cached("user_1@x.test")
        status, probed, updated, text = value.split("=", 1)[1].split(":", 3)
        self.assertEqual((status, probed, text), ("0", "0", "fine"))
        self.assertLess(abs(int(updated) - time.time()), 60)
        # The probe of zero@x.test left an entry with its probe time.
        self.assertRegex(self.cached("zero@x.test")[0], r"^zero@x\.test=3:\d+:0:Address verif")


class NoNegativeCache(VerifyCase):
    main_cf = {"address_verify_map": "dbm:$data_directory/verify_cache",
               "address_verify_negative_cache": "no"}

    def test_no_entry_before_the_result(self):
        self.assertEqual(self.ask("query new@x.test"), [PENDING])
        self.probes(1)
        self.assertEqual(self.cached("new@x.test"), ["new@x.test: not found"])
        self.ask("update new@x.test 0 fine")
        self.assertRegex(self.cached("new@x.test")[0], r"^new@x\.test=0:0:\d+:fine$")
        # The service made the files under the master's umask 077.
        files = [n for n in os.listdir(self.inst.data_dir) if n.startswith("verify_cache")]
        self.assertTrue(files)
        for name in files:
            self.assertEqual(os.stat(os.path.join(self.inst.data_dir, name)).st_mode & 0o777,
                             0o644, name)


class DefaultTable(VerifyCase):
    main_cf = {"address_verify_map": None}

    def test_every_query_probes(self):
        self.assertEqual(self.ask("query a@x.test", "query a@x.test", "update a@x.test 0 ok",
                                  "query a@x.test"),
                         [PENDING, PENDING, "status=0", PENDING])
        self.probes(3)
        self.inst.wait_for_log("btree:%s is unavailable." % self.cache)
        self.inst.wait_for_log("could not update entry for a@x.test")


class ShortTimes(VerifyCase):
    main_cf = {"address_verify_map": "dbm:$data_directory/verify_cache",
               "address_verify_positive_expire_time": "3s",
               "address_verify_positive_refresh_time": "1s",
               "address_verify_negative_expire_time": "2s",
               "address_verify_negative_refresh_time": "1s",
               "address_verify_cache_cleanup_interval": "1s"}

    def test_refresh_expiry_and_cleanup(self):
        self.assertEqual(self.ask("update ok@x.test 0 fine", "update bad@x.test 2 gone"),
                         ["status=0", "status=0"])
        # Past the refresh time the answer stands, and a probe goes out.
        wait_until(lambda: self.ask("query ok@x.test") ==
                   ["status=0 recipient_status=0 reason=fine"] and
                   self.complete_probes(), what="a refresh probe")
        # Past the expiry time the failure is forgotten.
        # Past the expiry time a failure that was not probed since is
        # forgotten (a probe within 1000 s keeps an entry).
        self.ask("update bad2@x.test 2 gone")
        updated = time.time()
        wait_until(lambda: time.time() - updated > 3, what="the expiry time")
        self.assertEqual(self.ask("query bad2@x.test"), [PENDING])
        # The cleanup drops expired entries that were not probed lately.
        self.ask("update old@x.test 2 gone")
        wait_until(lambda: self.cached("old@x.test") == ["old@x.test: not found"],
                   what="a cleaned entry")
        self.inst.wait_for_log("cleanup: retained=")


class ProxyCache(VerifyCase):
    main_cf = {"address_verify_map": "proxy:dbm:$data_directory/verify_cache"}
    extra_master_cf = TABLEWRITE_LINE

    def test_cache_through_tablewrite(self):
        self.assertEqual(self.ask("update a:b@x.test 0 fine", "query a:b@x.test"),
                         ["status=0", "status=0 recipient_status=0 reason=fine"])
        self.assertRegex(self.cached("a_b@x.test")[0], r"^a_b@x\.test=0:0:\d+:fine$")


if __name__ == "__main__":
    unittest.main()
