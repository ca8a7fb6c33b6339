"""The local agent's forwarding of expanded addresses as new messages
through the real cleanup service, run stand-alone (local -S) with
schedd_driver playing the queue manager and a scripted notification peer
that records every report."""

import os
import unittest

from agent_driver import FLAGS, drive_agent
from mini_instance import MYHOSTNAME, MiniInstance
from notify_peer import NotifyPeer
from system_accounts import add_test_user


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class LocalForwardTest(unittest.TestCase):
    def setUp(self):
        self.inst = MiniInstance(self, services=("cleanup", "rewrited"),
                                 main_cf={"alias_maps": "", "biff": "no",
                                          "home_mailbox": "Maildir/",
                                          "recipient_delimiter": "+"})
        self.inst.start()
        self.peer = NotifyPeer(self.inst)
        self.addCleanup(self.peer.close)
        self.u1 = add_test_user(self, self.inst, "fwa%d" % os.getpid())

    def user_file(self, user, name, text, mode=0o644):
        path = os.path.join(user.pw_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, user.pw_uid, user.pw_gid)
        os.chmod(path, mode)
        return path

    def post(self, rcpts, sender="alice@example.com", headers=("Subject: hi",), body=("body",)):
        lines = ["T 1700000000 0", "S " + sender] + ["R " + r for r in rcpts]
        lines += ["M"] + ["N " + h for h in headers] + ["N"] + ["N " + b for b in body]
        answer = self.inst.submit(lines + ["X", "E"])
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def test_forward_file_to_remote_addresses(self):
        self.user_file(self.u1, ".forward", "bob@example.net, carol@example.net\n")
        rcpt = "%s@%s" % (self.u1.pw_name, MYHOSTNAME.upper())
        qid = self.post([rcpt])
        out, logs, _ = drive_agent(self.inst, "local", "local", qid,
                                   driver_args=["-N", "4", "-D", "rfc822;" + rcpt])
        print(out, logs)
        new = [q for q in self.inst.queue_ids("incoming") if q != qid]
        print(new)
        for q in new:
            print("\n".join(map(str, self.inst.dump("incoming", q))))
        print(self.peer.reports)


if __name__ == "__main__":
    unittest.main()
