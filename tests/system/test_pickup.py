"""The pickup service under the harness's master, against a scripted
cleanup service on public/cleanup: which records of a maildrop file reach
cleanup, with which flags, and which files are removed or kept."""

import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from attr_peer import AttrReader, encode_attrs, listen_unix  # noqa: E402
from mail_instance import wait_until  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from queue_file import encode_records, read_records  # noqa: E402

FILE_UID = 4242


def socket_reader(conn, data):
    """read(n) over a connection, starting with bytes already received."""
    pending = [data]

    def read(n):
        while len(pending[0]) < n:
            chunk = conn.recv(65536)
            if not chunk:
                break
            pending[0] += chunk
        out, pending[0] = pending[0][:n], pending[0][n:]
        return out
    return read


class ScriptedCleanup:
    """Answers each session with the next status of the script (None:
    close without an answer); keeps the flags and records it got."""

    def __init__(self, path, statuses):
        self.statuses = list(statuses)
        self.sessions = []
        self.lock = threading.Condition()
        self.count = 0
        self.on_session = None  # called as each session begins
        self.status_of_sender = None  # {sender: status}, in place of the script
        self.sock = listen_unix(path, 5, self.serve)

    def serve(self, conn):
        if self.on_session is not None:
            self.on_session()
        with self.lock:
            self.count += 1
            n = self.count
            status = self.statuses.pop(0) if self.statuses else 0
        with conn:
            conn.sendall(encode_attrs(("queue_id", "PICK%d" % n)))
            reader = AttrReader(conn)
            flags = reader.read()
            records = read_records(socket_reader(conn, reader.data))
            senders = [d for t, d in records if t == "S"]
            if self.status_of_sender is not None and senders:
                status = self.status_of_sender[senders[0]]
            if status is not None and records and records[-1][0] == "E":
                conn.sendall(encode_attrs(("status", status), ("reason", "")))
            with self.lock:
                self.sessions.append((int(flags["flags"]), records))
                self.lock.notify_all()

    def wait_sessions(self, count, timeout=30):
        with self.lock:
            self.lock.wait_for(lambda: len(self.sessions) >= count, timeout)
            if len(self.sessions) < count:
                raise AssertionError("only %d cleanup sessions" % len(self.sessions))
            return list(self.sessions)

    def close(self):
        self.sock.close()


def maildrop_records(sender="alice", envelope=(), content=(("N", "Subject: t"), ("N", ""),
                                                             ("N", "x")), extracted=()):
    return ([("T", "1700000000 5")] + list(envelope) + [("S", sender), ("R", "bob")]
            + [("M", "")] + list(content) + [("X", "")] + list(extracted) + [("E", "")])


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class PickupCase(unittest.TestCase):

    def start(self, statuses=(), **settings):
        self.inst = MiniInstance(self, services=("pickup",), main_cf=settings)
        self.cleanup = ScriptedCleanup(self.inst.path("public", "cleanup"), statuses)
        self.addCleanup(self.cleanup.close)
        self.inst.start()
        return self.inst

    def drop(self, name, records, uid=FILE_UID, mode=0o744, mtime=None):
        path = self.inst.path("maildrop", name)
        with open(path, "wb") as f:
            f.write(encode_records(records))
        os.chown(path, uid, self.inst.setgid_gid)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        os.chmod(path, mode)
        return path

    def wake(self):
        fd = os.open(self.inst.path("public", "pickup"), os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, b"W")
        os.close(fd)

    def gone(self, path):
        wait_until(lambda: not os.path.exists(path), timeout=30, what="removal of " + path)


class Copy(PickupCase):

    def test_records_a_user_may_not_set_are_dropped(self):
        inst = self.start(content_filter="smtp:[127.0.0.1]:10025",
                          receive_override_options="no_header_body_checks")
        path = self.drop("ABC123", maildrop_records(
            envelope=[("L", "evil:filter"), (">", "redirect@x")],
            content=[("N", "\tfolded"), ("N", "x")],
            extracted=[("r", "rr@x"), ("e", "ee@x"), ("A", "plain=1"),
                       ("A", "notify_flags=2"), ("R", "carol")]))
        self.wake()
        flags, records = self.cleanup.wait_sessions(1)[0]
        self.assertEqual(flags, 0x73 & ~0x02)
        self.assertEqual(records[:5], [("L", "smtp:[127.0.0.1]:10025"), ("T", "1700000000 5"),
                                       ("S", "alice"), ("R", "bob"), ("M", "")])
        self.assertEqual(records[5], ("N", "Received: by mail.example.test (Vantrel, from "
                                           "userid %d)" % FILE_UID))
        self.assertRegex(records[6][1], r"^\tid PICK1; ")
        self.assertEqual(records[7:], [("N", ""), ("N", "\tfolded"), ("N", "x"), ("X", ""),
                                       ("A", "notify_flags=2"), ("R", "carol"), ("E", "")])
        self.gone(path)
        inst.wait_for_log("PICK1: uid=%d from=<alice>" % FILE_UID)

    def test_requeued_file_of_the_mail_owner_skips_mail_filters(self):
        inst = self.start()
        self.drop("DEF456", maildrop_records(), uid=inst.owner.pw_uid, mode=0o700)
        self.wake()
        flags, _ = self.cleanup.wait_sessions(1)[0]
        self.assertEqual(flags, 0x33)
        inst.wait_for_log("PICK1: uid=%d from=<alice> orig_id=DEF456" % inst.owner.pw_uid)

    def test_future_file_is_dated_now(self):
        inst = self.start()
        records = maildrop_records()[1:]  # no arrival time: pickup adds the file's
        self.drop("FUT789", records, mtime=time.time() + 3 * 3600)
        self.wake()
        _, got = self.cleanup.wait_sessions(1)[0]
        inst.wait_for_log(re.compile(r"PICK1: message dated 10[78]\d\d seconds into the future"))
        sent_time = int(got[0][1])
        self.assertEqual(got[0][0], "T")
        self.assertLess(abs(sent_time - time.time()), 60)


class Outcome(PickupCase):

    def test_cleanup_status_decides_removal(self):
        # The status follows the sender, so that a kept file that is tried
        # again gets the same answer. None: the connection closes at once.
        cases = {"bad": (0x01, True), "norcpt": (0x40, True), "write": (0x02, False),
                 "closed": (None, False), "ok": (0, True)}
        inst = self.start()
        self.cleanup.status_of_sender = {sender: status for sender, (status, _) in cases.items()}
        paths = {sender: self.drop("FILE" + sender.upper(), maildrop_records(sender=sender))
                 for sender in cases}
        self.wake()
        for sender, (_, removed) in cases.items():
            if removed:
                self.gone(paths[sender])
            else:
                inst.wait_for_log(re.compile(r"PICK\d+: error writing maildrop/FILE%s: queue "
                                             r"file write error" % sender.upper()))
        for sender, (_, removed) in cases.items():
            self.assertEqual(os.path.exists(paths[sender]), not removed, sender)

    def test_files_that_are_not_mail(self):
        inst = self.start()
        unfinished = self.drop("HALF1", maildrop_records(), mode=0o644)
        linked = self.drop("LINK1", maildrop_records())
        other_name = inst.path("hold", "LINK1")
        os.link(linked, other_name)
        self.wake()
        self.gone(linked)
        inst.wait_for_log("open input file maildrop/LINK1: file has 2 hard links")
        self.assertTrue(os.path.exists(other_name))
        self.assertTrue(os.path.exists(unfinished))
        # Neither was handed to cleanup.
        no_sender = self.drop("NOSEND", [("R", "bob"), ("M", ""), ("X", ""), ("E", "")])
        self.wake()
        self.gone(no_sender)
        inst.wait_for_log("PICK1: uid=%d: no envelope sender" % FILE_UID)
        self.assertTrue(os.path.exists(unfinished))

    def test_file_added_during_a_pass_is_taken_without_a_wake_up(self):
        inst = self.start()
        later = []

        def add_second_file():
            if not later:
                later.append(self.drop("LATE2", maildrop_records(sender="late")))
        self.cleanup.on_session = add_second_file
        self.drop("EARLY1", maildrop_records())
        self.wake()
        # The master's next wake-up is a minute away: the second session
        # comes from the pass that follows the removal of the first file.
        sessions = self.cleanup.wait_sessions(2, timeout=20)
        self.assertEqual([r[1] for _, r in sessions], [("S", "alice"), ("S", "late")])
        self.gone(later[0])


if __name__ == "__main__":
    unittest.main()
