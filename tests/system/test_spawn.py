"""The command spawning service spawn under the harness's master, with
tests/tools/pipe_recorder as the command: a run per connection as the
configured user with the connection as its standard streams, exit
statuses and signals logged, per-service time limits, and the refused
configurations that stop the service at its first connection."""

import json
import os
import socket
import subprocess
import unittest

from mini_instance import MiniInstance
from mail_instance import TOOLS_DIR
from system_accounts import temporary_account

RECORDER = os.path.abspath(os.path.join(TOOLS_DIR, "pipe_recorder"))


class SpawnCase(unittest.TestCase):

    def setUp(self):
        self.dir = "/tmp/vantrel-spawn-%d-%d" % (os.getpid(), id(self))
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o1777)
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])

    def start(self, services, main_cf=None):
        """services: (name, attribute words) pairs, one spawn service each."""
        lines = "".join("%s unix - n n - - spawn %s\n" % (name, " ".join(words))
                        for name, words in services)
        self.inst = MiniInstance(self, services=(), main_cf=main_cf, master_cf=lines)
        self.user = temporary_account(self, "spw%d" % os.getpid(),
                                      os.path.join(self.inst.root, "home-spw"))
        self.inst.start()

    def record(self, name):
        return os.path.join(self.dir, name)

    def plan(self, name, *steps):
        with open(self.record(name) + ".plan", "w") as f:
            f.write("".join("%s %s\n" % s for s in steps))

    def runs(self, name):
        try:
            with open(self.record(name)) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def talk(self, service, data=b""):
        """Sends data, ends the sending side and returns all that came back."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.settimeout(30)
        sock.connect(self.inst.path("private", service))
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        reply = b""
        while True:
            try:
                chunk = sock.recv(4096)
            except ConnectionResetError:
                return reply
            if not chunk:
                return reply
            reply += chunk


class Running(SpawnCase):

    def test_runs_anew_per_connection_as_the_user(self):
        recorder = RECORDER
        self.start([("rec", ["user=spw%d" % os.getpid(), "argv=" + recorder,
                             self.record("rec"), "-x"]),
                    ("fail", ["user=spw%d" % os.getpid(), "argv=" + recorder,
                              self.record("fail")])])
        self.plan("rec", ("say", "hi there"))
        self.plan("fail", ("exit", "1"))
        self.assertEqual(self.talk("rec", b"first\n"), b"hi there\n")
        self.assertEqual(self.talk("rec", b"second\n"), b"hi there\n")
        runs = self.runs("rec")
        self.assertEqual([r["input"] for r in runs], ["first\n", "second\n"])
        for r in runs:
            self.assertEqual(r["argv"], ["-x"])
            self.assertEqual((r["uid"], r["euid"], r["gid"]),
                             (self.user.pw_uid, self.user.pw_uid, self.user.pw_gid))
        self.talk("fail")
        self.talk("fail")
        self.inst.wait_for_log("warning: command %s exit status 1" % recorder, count=2)
        self.assertEqual(len(self.runs("fail")), 2)

    def test_time_limit_of_one_service_only(self):
        recorder = RECORDER
        user = "user=spw%d" % os.getpid()
        self.start([("slow", [user, "argv=" + recorder, self.record("slow")]),
                    ("other", [user, "argv=" + recorder, self.record("other")])],
                   main_cf={"slow_time_limit": "2"})
        self.plan("slow", ("sleep", "20"))
        self.plan("other", ("sleep", "3"))
        self.talk("slow")
        self.inst.wait_for_log("warning: command %s killed by signal 9" % recorder, timeout=20)
        self.assertEqual(self.runs("slow"), [])
        self.talk("other")
        self.assertEqual(len(self.runs("other")), 1)


class RefusedConfigurations(SpawnCase):

    def test_refused_at_the_first_connection(self):
        user = "spw%d" % os.getpid()
        cases = [
            ("asroot", ["user=root", "argv=/bin/true"], "request to deliver as root"),
            ("asowner", ["user=vantrel", "argv=/bin/true"],
             "request to deliver as mail system owner"),
            ("gidzero", ["user=%s:root" % user, "argv=/bin/true"],
             "request to use privileged group id 0"),
            ("nouser", ["user=nosuchspawnuser", "argv=/bin/true"],
             "unknown user name: nosuchspawnuser"),
            ("nogroup", ["user=%s:nosuchspawngroup" % user, "argv=/bin/true"],
             "unknown group name: nosuchspawngroup"),
            ("noargv", ["user=" + user], "missing argv= attribute"),
            ("nousername", ["argv=/bin/true"], "missing user= attribute"),
            ("badword", ["size=10", "argv=/bin/true"], "unknown attribute name: size=10"),
        ]
        self.start([(name, words) for name, words, _ in cases])
        for name, _, fatal in cases:
            with self.subTest(name):
                self.assertEqual(self.talk(name), b"")
                self.inst.wait_for_log("fatal: " + fatal)


if __name__ == "__main__":
    unittest.main()
