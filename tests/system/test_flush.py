"""The fast-flush service flush under the harness's master, with a FIFO
reader on public/schedd counting the queue manager's triggers: adding
queue ids to per-site logs, flushing a site and one file, refresh and
purge of the logs, and broken requests."""

import os
import socket
import stat
import threading
import time
import unittest

from mini_instance import MiniInstance
from mail_instance import wait_until

FLUSH_CF = {"fast_flush_domains": "example.com, a.b-c", "hash_queue_names": "deferred",
            "hash_queue_depth": "1", "ipc_timeout": "2s"}


def attrs(*pairs):
    return b"".join(b"%s\0%s\0" % (n.encode(), v.encode()) for n, v in pairs) + b"\0"


class FlushCase(unittest.TestCase):
    main_cf = {}

    def setUp(self):
        cf = dict(FLUSH_CF)
        cf.update(self.main_cf)
        self.inst = MiniInstance(self, services=("flush",), main_cf=cf)
        self.inst.start()

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(20)
        sock.connect(self.inst.path("public", "flush"))
        self.addCleanup(sock.close)
        return sock

    def ask_raw(self, data):
        """The status answered to the bytes sent, or None when the service
        closed without an answer."""
        sock = self.connect()
        sock.sendall(data)
        reply = b""
        while not reply.endswith(b"\0\0"):
            chunk = sock.recv(4096)
            if not chunk:
                return None
            reply += chunk
        fields = reply.split(b"\0")
        self.assertEqual(fields[0], b"status")
        number = int(fields[1])
        return number - 2**32 if number >= 2**31 else number

    def ask(self, request, **fields):
        return self.ask_raw(attrs(("request", request), *fields.items()))

    def log_path(self, name):
        return self.inst.path("flush", name)

    def write_log(self, name, lines, age=0):
        path = self.log_path(name)
        with open(path, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        os.chown(path, self.inst.owner.pw_uid, self.inst.owner.pw_gid)
        os.chmod(path, 0o600)
        if age:
            past = time.time() - age
            os.utime(path, (past, past))
        return path

    def queue_file(self, queue, queue_id, mode=0o700, age=3600):
        """A queue file; the deferred queue is hashed by the id's first
        character. Its time stamps lie age seconds back."""
        parts = [queue, queue_id[0], queue_id] if queue == "deferred" else [queue, queue_id]
        path = self.inst.path(*parts)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
            os.chown(os.path.dirname(path), self.inst.owner.pw_uid, self.inst.owner.pw_gid)
        with open(path, "w") as f:
            f.write("x")
        os.chown(path, self.inst.owner.pw_uid, self.inst.owner.pw_gid)
        os.chmod(path, mode)
        past = time.time() - age
        os.utime(path, (past, past))
        return path


class Add(FlushCase):

    def test_add_cases(self):
        self.assertEqual(self.ask("add", site="other.example", queue_id="ABC123"), 4)
        self.assertFalse(os.path.exists(self.log_path("other_example")))
        self.assertEqual(self.ask("add", site="A.b-c", queue_id="ABC123"), 0)
        st = os.stat(self.log_path("a_b_c"))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        with open(self.log_path("a_b_c")) as f:
            self.assertEqual(f.read(), "ABC123\n")
        self.assertEqual(self.ask("add", site="example.com", queue_id="bad/id"), 3)
        self.assertFalse(os.path.exists(self.log_path("example_com")))

    def test_concurrent_adds_keep_every_line_whole(self):
        ids = ["ID%02dX%s" % (t, "0" * 40 + str(n)) for t in range(8) for n in range(25)]

        def adder(mine):
            for queue_id in mine:
                self.assertEqual(self.ask("add", site="example.com", queue_id=queue_id), 0)

        threads = [threading.Thread(target=adder, args=(ids[t * 25:(t + 1) * 25],))
                   for t in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        with open(self.log_path("example_com")) as f:
            self.assertEqual(sorted(f.read().splitlines()), sorted(ids))


class SendSite(FlushCase):

    def test_send_site_moves_deferred_mail_and_triggers(self):
        moved = [self.queue_file("deferred", q) for q in ("A1234", "B5678")]
        stays = self.queue_file("incoming", "C9999")
        self.write_log("example_com", ["A1234", "bad/queue/id", "B5678", "A1234", "C9999",
                                       "A1234", "GONE1"])
        start = time.time() - 5
        self.assertEqual(self.ask("send_site", site="Example.COM"), 0)
        self.assertEqual(self.inst.fifo.wait_for(2), b"FI")
        for q in ("A1234", "B5678", "C9999"):
            path = self.inst.path("incoming", q)
            self.assertGreater(os.stat(path).st_mtime, start)
        for path in moved:
            self.assertFalse(os.path.exists(path))
        self.assertTrue(os.path.exists(stays))
        self.assertEqual(os.path.getsize(self.log_path("example_com")), 0)
        self.inst.wait_for_log('warning: bad queue id "bad/queue/id..." in fast flush '
                               'logfile flush/example_com')

    def test_id_listed_three_times_is_touched_once(self):
        self.queue_file("deferred", "D0001")
        self.write_log("example_com", ["D0001", "D0001", "D0001"])
        self.assertEqual(self.ask("send_site", site="example.com"), 0)
        self.inst.fifo.wait_for(2)
        # A second touch would have looked in incoming after the move and
        # counted there; the only trace is the single moved file.
        self.assertEqual(os.listdir(self.inst.path("incoming")), ["D0001"])

    def test_site_without_log_answers_0_without_trigger(self):
        self.assertEqual(self.ask("send_site", site="example.com"), 0)
        self.assertEqual(self.ask("send_site", site="other.example"), 4)
        self.assertEqual(self.inst.wakeups(), b"")


class SendFile(FlushCase):

    def test_send_file_marks_complete_files_only(self):
        self.queue_file("deferred", "E0001")
        self.queue_file("deferred", "E0002", mode=0o600)
        self.assertEqual(self.ask("send_file", queue_id="E0001"), 0)
        self.assertEqual(self.inst.fifo.wait_for(1), b"I")
        st = os.stat(self.inst.path("incoming", "E0001"))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o740)
        self.assertEqual(self.ask("send_file", queue_id="E0002"), 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.inst.path("deferred", "E", "E0002")).st_mode),
                         0o600)
        self.assertEqual(self.ask("send_file", queue_id="../x"), 3)
        self.assertEqual(self.inst.wakeups(), b"I")


class Refresh(FlushCase):
    main_cf = {"fast_flush_refresh_time": "1h", "fast_flush_purge_time": "1d"}

    def test_refresh_and_purge(self):
        self.queue_file("deferred", "F0001")
        self.queue_file("deferred", "F0002")
        stale = self.write_log("stale_example", ["F0001"], age=7200)
        fresh = self.write_log("fresh_example", ["F0002"])
        empty_old = self.write_log("old_empty", [], age=2 * 86400)
        empty_new = self.write_log("new_empty", [])
        self.assertEqual(self.ask("rfrsh"), 0)
        wait_until(lambda: not os.path.exists(empty_old), what="old empty log removed")
        self.assertEqual(os.path.getsize(stale), 0)
        self.assertEqual(os.path.getsize(fresh), 6)
        self.assertTrue(os.path.exists(empty_new))
        self.assertTrue(os.path.exists(self.inst.path("incoming", "F0001")))
        self.assertEqual(self.ask("purge"), 0)
        wait_until(lambda: os.path.getsize(fresh) == 0, what="purge of the fresh log")
        self.assertTrue(os.path.exists(self.inst.path("incoming", "F0002")))
        # A purge sends no unthrottle trigger, only the scans.
        self.assertNotIn(b"F", self.inst.fifo.wait_for(2))

    def test_bare_wakeup_word_refreshes(self):
        self.queue_file("deferred", "G0001")
        stale = self.write_log("stale_example", ["G0001"], age=7200)
        sock = self.connect()
        sock.sendall(b"W\0")
        wait_until(lambda: os.path.getsize(stale) == 0, what="refresh after wake-up")


class BrokenRequests(FlushCase):

    def test_broken_requests(self):
        self.assertIsNone(self.ask("bogus"))
        self.assertEqual(self.ask("send_site", site="example.com", extra="1"), 3)
        self.assertEqual(self.ask("add", site="example.com"), 3)
        sock = self.connect()
        reply = b""
        while not reply.endswith(b"\0\0"):
            chunk = sock.recv(4096)
            if not chunk:
                break
            reply += chunk
        self.assertEqual(reply, b"status\x003\x00\x00")
        self.inst.wait_for_log("timeout while waiting for data from")


if __name__ == "__main__":
    unittest.main()
