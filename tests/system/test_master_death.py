"""kill -9 of the master while 32 SMTP clients send through ingressd,
cleanup, rewrited and schedd to the test delivery agent: the processes it
leaves behind close their listening endpoints at once and end by
themselves once their current work is done, so a new master started the
usual way binds the SMTP port and serves a client within 15 seconds of
the kill, and every message that got its 250 reaches the agent's ledger."""

import os
import signal
import smtplib
import threading
import time
import unittest

from deliver_instance import QUICK, DeliverInstance
from mail_instance import _is_zombie, free_port, session_members, tcp_listeners, wait_until

CLIENTS = 32
SERVED_WITHIN_SEC = 15
MAIL_TRIGGER_FLUSH = "FADI"


class Load:
    """CLIENTS threads, each sending one message per SMTP session until
    stopped; accepted holds the recipients whose DATA got a 250."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.accepted = []
        self.threads = [threading.Thread(target=self.client, args=(n,), daemon=True)
                        for n in range(CLIENTS)]
        for t in self.threads:
            t.start()

    def client(self, n):
        count = 0
        while not self.stop.is_set():
            count += 1
            rcpt = "k%dn%d@example.net" % (n, count)
            try:
                if send_one(self.port, rcpt, timeout=30):
                    with self.lock:
                        self.accepted.append(rcpt)
            except (OSError, smtplib.SMTPException):
                time.sleep(0.05)

    def join(self, timeout):
        deadline = time.monotonic() + timeout
        for t in self.threads:
            t.join(max(0.1, deadline - time.monotonic()))
        return [t for t in self.threads if t.is_alive()]


def send_one(port, rcpt, timeout):
    """One message to rcpt in a session of its own: whether DATA got 250."""
    s = smtplib.SMTP("127.0.0.1", port, timeout=timeout)
    try:
        s.ehlo("load.example.test")
        if s.mail("alice@example.com")[0] != 250 or s.rcpt(rcpt)[0] != 250:
            return False
        code, _ = s.data("Subject: load\r\n\r\nbody\r\n")
        return code == 250
    finally:
        try:
            s.quit()
        except (OSError, smtplib.SMTPException):
            s.close()


def story(d, rcpts):
    """Where the files of rcpts are, and the log lines of their queue ids."""
    lines = d.inst.log_texts()
    files = []
    for top, _, names in os.walk(d.inst.root):
        for name in names:
            path = os.path.join(top, name)
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(r.encode() in data for r in rcpts):
                files.append(path)
    ids = {os.path.basename(f) for f in files}
    holders = []
    inodes = {str(os.stat(f).st_ino) for f in files}
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if fields[5].split(":")[-1] in inodes:
                pid = int(fields[4])
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as c:
                        cmd = c.read().replace(b"\0", b" ").decode()
                    with open("/proc/%d/stat" % pid) as c:
                        stat = c.read().rsplit(")", 1)[1].split()
                except OSError:
                    cmd, stat = "?", ["?"] * 6
                holders.append("%s pid=%d ppid=%s sid=%s %s" % (line.strip(), pid, stat[1],
                                                                stat[3], cmd))
    return "files: %s\nlocks: %s\n%s" % (files, holders, "\n".join(
        t for t in lines if any(i in t for i in ids)))


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class MasterDeathTest(unittest.TestCase):

    def test_kill_9_of_the_master_under_load(self):
        port = free_port()
        # No transcripts to postmaster of the sessions that the kill cut.
        d = DeliverInstance(self, main_cf=dict(QUICK, ingressd_peername_lookup="no",
                                               notify_classes=""),
                            extra_master_cf="127.0.0.1:%d inet n - n - - ingressd\n" % port)
        d.start()
        inst = d.inst
        old_master = inst.proc.pid
        self.assertEqual(inst.pid_file_pid(), old_master)

        def leftovers():
            return [p for p in session_members(old_master)
                    if p != os.getpid() and not _is_zombie(p)]

        def end_leftovers():
            for p in leftovers():
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.addCleanup(end_leftovers)

        load = Load(port)
        self.addCleanup(load.stop.set)
        wait_until(lambda: len(load.accepted) >= 2 * CLIENTS, timeout=60,
                   what="mail flowing:\n" + d.log_text()[-2000:])
        os.kill(old_master, signal.SIGKILL)
        inst.proc.wait(10)
        deadline = time.monotonic() + SERVED_WITHIN_SEC
        load.stop.set()

        # The old processes let go of the SMTP port, and a new master takes it.
        wait_until(lambda: port not in tcp_listeners(), timeout=SERVED_WITHIN_SEC,
                   what="the SMTP port closed by the old processes %s" % leftovers())
        inst.start(wait=False)
        inst.wait_ready(timeout=max(1, deadline - time.monotonic()))
        self.assertTrue(send_one(port, "after@example.net",
                                 timeout=max(1, deadline - time.monotonic())))
        self.assertLess(time.monotonic(), deadline)

        # Nobody killed the old processes: they ended by themselves.
        self.assertEqual(load.join(timeout=90), [])
        wait_until(lambda: not leftovers(), timeout=60,
                   what="the old processes to end: %s" % leftovers())
        # Every message that got its 250, before the kill or after it, is
        # delivered by the new master's processes. A file that an old agent
        # still held when the new queue manager first met it waits a minute
        # as any locked file does; a queue flush (what the administrator's
        # flush command sends) takes it now.
        d.trigger(MAIL_TRIGGER_FLUSH)
        accepted = set(load.accepted) | {"after@example.net"}

        def missing():
            done = {e["recipient"] for e in d.ledger.lines("rcpt") if e["result"] == "done"}
            return accepted - done
        try:
            wait_until(lambda: not missing(), timeout=120, what="every accepted message")
        except AssertionError:
            self.fail("not delivered: %s\n%s" % (sorted(missing()), story(d, missing())))


if __name__ == "__main__":
    unittest.main()
