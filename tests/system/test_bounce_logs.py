"""The notification service (bounce) writing the per-message bounce,
defer and trace logs: records from the real clients (tests/tools
notify_driver) read back byte for byte and through the log reader,
refusals of raw requests on a stand-alone bounce -S, clean requests that
fail, a full file system and concurrent appenders."""

import fcntl
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from attr_peer import encode_attrs
from mail_instance import BIN_DIR, MAIL_OWNER, TOOLS_DIR, MailInstance, clean_environment, wait_until

DRIVER = os.path.abspath(os.path.join(TOOLS_DIR, "notify_driver"))
BOUNCE = os.path.abspath(os.path.join(BIN_DIR, "bounce"))
MASTER_CF = "".join("%s unix - - n - 0 bounce\n" % name for name in ("bounce", "defer", "trace"))
LOG_QUEUES = ("bounce", "defer", "trace")
# Status -1, as the unsigned number that goes on the wire.
REFUSED = b"status\0" + str(2**32 - 1).encode() + b"\0\0"


def message_attrs(nrequest, queue="incoming", queue_id="ABC123", extra=()):
    return encode_attrs(("nrequest", nrequest), ("flags", 0), ("queue_name", queue),
                        ("queue_id", queue_id), ("encoding", ""), ("sender", "sender@example.com"),
                        ("envelope_id", ""), ("ret_flags", 0), *extra)


RCPT_GROUP = (("original_recipient", ""), ("recipient", "user@example.com"), ("offset", 0),
              ("dsn_orig_rcpt", ""), ("notify_flags", 0))
DSN_GROUP = (("status", "5.1.1"), ("diag_type", ""), ("diag_text", ""), ("mta_type", ""),
             ("mta_mname", ""), ("action", "failed"), ("reason", "unknown user"))


def append_attrs(queue_id="ABC123", flags=0):
    return encode_attrs(("nrequest", 0), ("flags", flags), ("queue_id", queue_id), *RCPT_GROUP,
                        *DSN_GROUP)


class BounceTest(unittest.TestCase):
    def make_instance(self, start=True, **kwargs):
        inst = MailInstance(self, master_cf=MASTER_CF, **kwargs)
        owner = pwd.getpwnam(MAIL_OWNER)
        for name in LOG_QUEUES:
            path = inst.path(name)
            os.makedirs(path, exist_ok=True)
            os.chown(path, owner.pw_uid, owner.pw_gid)
            os.chmod(path, 0o700)
        self.inst = inst
        if start:
            inst.start()
        return inst

    def env(self):
        env = clean_environment()
        env["MAIL_CONFIG"] = self.inst.config_dir
        return env

    def driver(self, *args, check=True):
        r = subprocess.run([DRIVER] + [a if isinstance(a, bytes) else str(a) for a in args],
                           capture_output=True, env=self.env(), timeout=600)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def append(self, service, queue_id, address, orig="", offset=0, dsn_orcpt="", notify=0,
               status="5.1.1", action="", reason="unknown user", dtype="", dtext="", mtype="",
               mname="", flags=0):
        r = self.driver("-f", flags, "append", service, queue_id, address, orig, offset, dsn_orcpt,
                        notify, status, action, reason, dtype, dtext, mtype, mname)
        return r.stdout.decode().strip()

    def read_entries(self, queue, queue_id):
        return self.driver("read", queue, queue_id).stdout.decode().splitlines()

    def log_path(self, queue, queue_id):
        for top, _dirs, files in os.walk(self.inst.path(queue)):
            if queue_id in files:
                return os.path.join(top, queue_id)
        return None

    def log_bytes(self, queue, queue_id):
        path = self.log_path(queue, queue_id)
        if path is None:
            return None
        with open(path, "rb") as f:
            return f.read()

    def stand_alone(self, data, args=(), stdout=subprocess.PIPE):
        """bounce -S run by hand on the instance's tree, one request on
        standard input."""
        return subprocess.run([BOUNCE, "-V", "-S"] + list(args), input=data, stdout=stdout,
                              stderr=subprocess.PIPE, env=self.env(), cwd=self.inst.queue_dir,
                              timeout=60)

    # ---- Records ----

    def test_golden_records(self):
        self.make_instance()
        full = self.append("bounce", "GOLD1", "user@example.com", orig="Other@example.com",
                           offset=123, dsn_orcpt="rfc822;user@example.com", notify=4,
                           status="5.1.1", reason="unknown user", dtype="smtp",
                           dtext="550 5.1.1 unknown", mtype="dns", mname="mx.example.com")
        self.assertEqual(full, "result 0")
        # Null address, halves of pairs, the original equal apart from case.
        self.append("bounce", "GOLD1", "", orig="", status="5.0.0", reason="x", dtype="smtp",
                    mname="mx.example.com")
        self.append("bounce", "GOLD1", "Bob@Example.com", orig="bob@EXAMPLE.COM",
                    status="5.2.0", reason="quoted", mtype="dns")
        self.append("bounce", "GOLD1", "john doe@example.com", status="5.1.1",
                    reason=b"bad\x01byte\ttab caf\xc3\xa9")
        self.assertEqual(self.log_bytes("bounce", "GOLD1"), (
            b"\n<user@example.com>: unknown user\nrecipient=user@example.com\n"
            b"original_recipient=Other@example.com\noffset=123\n"
            b"dsn_orig_rcpt=rfc822;user@example.com\nnotify_flags=4\nstatus=5.1.1\n"
            b"action=failed\ndiag_type=smtp\ndiag_text=550 5.1.1 unknown\nmta_type=dns\n"
            b"mta_mname=mx.example.com\nreason=unknown user\n\n"
            b"\n<>: x\nrecipient=<>\nstatus=5.0.0\naction=failed\nreason=x\n\n"
            b"\n<Bob@Example.com>: quoted\nrecipient=Bob@Example.com\nstatus=5.2.0\n"
            b"action=failed\nreason=quoted\n\n"
            b"\n<\"john doe\"@example.com>: bad?byte?tab caf??\n"
            b"recipient=\"john doe\"@example.com\nstatus=5.1.1\naction=failed\n"
            b"reason=bad?byte?tab caf??\n\n"))
        self.assertEqual(self.read_entries("bounce", "GOLD1"), [
            "user@example.com|Other@example.com|123|rfc822;user@example.com|4|5.1.1|failed|"
            "unknown user|smtp|550 5.1.1 unknown|dns|mx.example.com",
            "(MAILER-DAEMON)||0||0|5.0.0|failed|x||||",
            "Bob@Example.com||0||0|5.2.0|failed|quoted||||",
            "\"john doe\"@example.com||0||0|5.1.1|failed|bad?byte?tab caf??||||",
        ])
        st = os.stat(self.log_path("bounce", "GOLD1"))
        self.assertEqual(st.st_mode & 0o777, 0o600)
        self.assertEqual(st.st_uid, pwd.getpwnam(MAIL_OWNER).pw_uid)

    def test_defer_and_trace_logs(self):
        self.make_instance(main_cf={"backwards_bounce_logfile_compatibility": "no"})
        self.assertEqual(self.append("defer", "DEF1", "user@example.com", status="4.4.1",
                                     reason="connection refused"), "result -1")
        self.assertEqual(self.append("trace", "DEF1", "user@example.com", status="2.0.0",
                                     action="delivered", reason="delivered to mailbox"),
                         "result 0")
        self.assertEqual(self.log_bytes("defer", "DEF1"),
                         b"\nrecipient=user@example.com\nstatus=4.4.1\naction=delayed\n"
                         b"reason=connection refused\n\n")
        self.assertEqual(self.log_bytes("trace", "DEF1"),
                         b"\nrecipient=user@example.com\nstatus=2.0.0\naction=delivered\n"
                         b"reason=delivered to mailbox\n\n")
        self.assertEqual(self.read_entries("defer", "DEF1"),
                         ["user@example.com||0||0|4.4.1|delayed|connection refused||||"])
        # The defer log is hashed (hash_queue_names), the others are not.
        self.assertNotEqual(os.path.dirname(self.log_path("defer", "DEF1")),
                            self.inst.path("defer"))

    # ---- Refusals ----

    def test_refusals(self):
        self.make_instance(start=False)
        for args, data, text in [
                ((), b"nrequest\0zero\0\0", "malformed request"),
                ((), b"no list at all", "malformed request"),
                ((), encode_attrs(("nrequest", 9)), "unknown command: 9"),
                ((), encode_attrs(("nrequest", 0), ("flags", 0), ("queue_id", "X")),
                 "malformed request"),
                ((), encode_attrs(("nrequest", 1), ("flags", 0)), "malformed request"),
                ((), message_attrs(3), "malformed request"),
                ((), message_attrs(1, queue="bad\x01name"), "malformed queue name: bad?name"),
                ((), message_attrs(2, queue_id="../etc"), "malformed queue id: ../etc"),
                ((), append_attrs(queue_id="a/b"), "malformed queue id: a/b"),
                ((), message_attrs(3, extra=(("verp_delimiters", "+=x"),)),
                 "malformed verp delimiter string: +=x"),
                (("-n", "defer"), message_attrs(4, extra=RCPT_GROUP + DSN_GROUP),
                 'wrong service name "defer" for one-recipient bouncing'),
                (("-n", "trace"), message_attrs(4, extra=RCPT_GROUP + DSN_GROUP),
                 'wrong service name "trace" for one-recipient bouncing')]:
            r = self.stand_alone(data, args)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, REFUSED, text)
            self.assertIn(text, r.stderr.decode())
        for name in LOG_QUEUES:
            self.assertEqual(os.listdir(self.inst.path(name)), [])

    def test_notice_that_cannot_be_posted(self):
        # No cleanup service runs here: a flush fails and keeps the log,
        # unless the request says clean.
        self.make_instance()
        self.append("bounce", "KEEP1", "user@example.com")
        before = self.log_bytes("bounce", "KEEP1")
        for flags, kept in ((0, True), (1, False)):
            data = message_attrs(1, queue_id="KEEP1").replace(
                b"flags\0000\0", b"flags\000%d\0" % flags)
            r = self.stand_alone(data)
            self.assertEqual(r.stdout, b"status\0" + b"1\0\0", r.stderr)
            self.assertEqual(self.log_bytes("bounce", "KEEP1"), before if kept else None)

    def test_fatal_start_up(self):
        self.make_instance(start=False)
        for args, text in [(("-n", "bad.name"), "malformed service name: bad.name"),
                           (("extra",), "unexpected command-line argument: extra")]:
            r = self.stand_alone(append_attrs(), args)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("fatal: " + text, r.stderr.decode())

    # ---- Clean requests that fail ----

    def test_clean_request_without_reply_leaves_no_log(self):
        self.make_instance(start=False)
        r = self.stand_alone(append_attrs("CLEAN1", flags=1))
        self.assertEqual(r.stdout, encode_attrs(("status", 0)))
        self.assertIsNotNone(self.log_bytes("bounce", "CLEAN1"))
        # The client is gone before the reply: the record is removed again.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            r = self.stand_alone(append_attrs("CLEAN2", flags=1), stdout=write_end)
        finally:
            os.close(write_end)
        self.assertIsNone(self.log_bytes("bounce", "CLEAN2"), r.stderr)
        # Without clean, the record stays.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            self.stand_alone(append_attrs("CLEAN3"), stdout=write_end)
        finally:
            os.close(write_end)
        self.assertIsNotNone(self.log_bytes("bounce", "CLEAN3"))

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_new_log_is_synced_and_survives_a_kill_before_the_reply(self):
        # Under strace, which shows the system calls and kills the service
        # at its second write: the first is the record, the second would
        # be the reply.
        self.make_instance(start=False)
        trace = os.path.join(self.inst.root, "append.trace")
        r = subprocess.run(["strace", "-o", trace, "-e", "trace=openat,write,fsync",
                            "-e", "inject=write:signal=SIGKILL:when=2", BOUNCE, "-S"],
                           input=append_attrs("KILL1"), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=self.env(), cwd=self.inst.queue_dir,
                           timeout=60)
        self.assertEqual(r.stdout, b"")
        with open(trace) as f:
            steps = f.read()
        # The log is created, written and synced, then its directory is
        # opened and synced, and only then would the reply go out.
        steps = steps[steps.index('openat(AT_FDCWD, "bounce/KILL1", O_RDWR|O_CREAT'):]
        log_fd = steps.split("= ", 1)[1].split()[0]
        dir_open = 'openat(AT_FDCWD, "bounce", O_RDONLY'
        self.assertIn(dir_open, steps)
        dir_fd = steps.split(dir_open, 1)[1].split("= ", 1)[1].split()[0]
        order = [steps.index("write(%s," % log_fd), steps.index("fsync(%s)" % log_fd),
                 steps.index(dir_open), steps.index("fsync(%s)" % dir_fd),
                 steps.index("write(1,")]
        self.assertEqual(order, sorted(order), steps)
        # The client saw no reply and will ask again; the record it asked
        # for is in the log, and so is the next one.
        self.assertIn(b"recipient=user@example.com", self.log_bytes("bounce", "KILL1"))
        r = self.stand_alone(append_attrs("KILL1"))
        self.assertEqual(r.stdout, encode_attrs(("status", 0)))
        self.assertEqual(len(self.read_entries("bounce", "KILL1")), 2)

    def test_sigterm_during_clean_request_leaves_no_log(self):
        self.make_instance(start=False)
        self.stand_alone(append_attrs("TERM1"))
        path = self.log_path("bounce", "TERM1")
        with open(path, "r+b") as held:
            fcntl.lockf(held, fcntl.LOCK_EX)
            proc = subprocess.Popen([BOUNCE, "-V", "-S"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=self.env(), cwd=self.inst.queue_dir)
            proc.stdin.write(append_attrs("TERM1", flags=1))
            proc.stdin.flush()
            # The service is waiting for the lock (deliver_lock_attempts).
            time.sleep(1.5)
            self.assertIsNone(proc.poll())
            proc.send_signal(signal.SIGTERM)
            proc.wait(30)
        self.assertFalse(os.path.exists(path))
        self.assertEqual(proc.stdout.read(), b"")
        proc.stdout.close()
        proc.stderr.close()
        proc.stdin.close()

    # ---- A full file system ----

    def test_full_file_system(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        inst = self.make_instance(start=False)
        owner = pwd.getpwnam(MAIL_OWNER)
        bounce_dir = inst.path("bounce")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o",
                            "size=64k,mode=0700,uid=%d,gid=%d" % (owner.pw_uid, owner.pw_gid),
                            "tmpfs", bounce_dir], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + r.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", bounce_dir])
        inst.start()
        inst.require_log()
        self.assertEqual(self.append("bounce", "FULL1", "one@example.com"), "result 0")
        before = self.log_bytes("bounce", "FULL1")
        # Fill the file system to the last byte.
        fd = os.open(os.path.join(bounce_dir, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"x" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        # A record larger than what is left of the log's last page.
        result = self.append("bounce", "FULL1", "two@example.com", reason="r" * 6000)
        self.assertEqual(result, "result -1")
        inst.wait_for_log("append file bounce FULL1: No space left on device")
        self.assertEqual(self.log_bytes("bounce", "FULL1"), before)
        # The client fell back to a deferral.
        self.assertEqual(self.read_entries("defer", "FULL1"), [
            "two@example.com||0||0|4.3.0|delayed|bounce or trace service failure||||"])
        # A failure of that request only: with space back, the next append
        # is served at once, by a service that never stopped.
        self.assertNotIn("fatal: append file", inst.log_text())
        os.unlink(os.path.join(bounce_dir, "filler"))
        self.assertEqual(self.append("bounce", "FULL1", "three@example.com"), "result 0")
        self.assertIn(b"three@example.com", self.log_bytes("bounce", "FULL1"))

    # ---- Concurrency ----

    def test_concurrent_appenders(self):
        self.make_instance()
        procs = [subprocess.Popen([DRIVER, "-n", "1000", "append", "bounce", "MANY1",
                                   "w%d-r%%d@example.com" % w, "", "0", "", "0", "5.1.1", "",
                                   "unknown user", "", "", "", ""],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env())
                 for w in range(8)]
        for p in procs:
            out, err = p.communicate(timeout=600)
            self.assertEqual(out, b"failures 0\n", err)
        entries = self.read_entries("bounce", "MANY1")
        self.assertEqual(len(entries), 8000)
        self.assertEqual(sorted(e.split("|")[0] for e in entries),
                         sorted("w%d-r%d@example.com" % (w, i) for w in range(8) for i in range(1000)))
        self.assertTrue(all(e.endswith("|5.1.1|failed|unknown user||||") for e in entries))


if __name__ == "__main__":
    unittest.main()
