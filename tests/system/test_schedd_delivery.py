"""schedd hands queued mail to the local delivery agent: a message
submitted through cleanup is delivered into a test account's maildir and
its queue file is removed."""

import os
import pwd
import subprocess
import time
import unittest

from mini_instance import MYHOSTNAME, MiniInstance


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ScheddDeliveryTest(unittest.TestCase):
    def setUp(self):
        self.inst = MiniInstance(self, services=("cleanup", "rewrited", "schedd", "local"),
                                 main_cf={"home_mailbox": "Maildir/", "alias_maps": "",
                                          "biff": "no"})
        self.user = self.add_user("sdl%d" % os.getpid())
        self.inst.start()

    def add_user(self, name):
        home = os.path.join(self.inst.root, "home-" + name)
        subprocess.run(["useradd", "-M", "-d", home, "-s", "/bin/sh", name], check=True,
                       capture_output=True)
        self.addCleanup(subprocess.run, ["userdel", "-f", name], capture_output=True)
        os.makedirs(home)
        pw = pwd.getpwnam(name)
        os.chown(home, pw.pw_uid, pw.pw_gid)
        return pw

    def submit(self, rcpts, body="hello there"):
        lines = ["T %d 0" % int(time.time()), "S alice@example.test"]
        lines += ["R " + r for r in rcpts]
        lines += ["M", "N Subject: delivery", "N", "N " + body, "X", "E"]
        answer = self.inst.submit(lines)
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def maildir_messages(self):
        new = os.path.join(self.user.pw_dir, "Maildir", "new")
        try:
            names = sorted(os.listdir(new))
        except FileNotFoundError:
            return []
        messages = []
        for name in names:
            with open(os.path.join(new, name)) as f:
                messages.append(f.read())
        return messages

    def test_message_is_delivered_to_maildir_and_removed(self):
        qid = self.submit(["%s@%s" % (self.user.pw_name, MYHOSTNAME)])
        self.inst.wait_for_log(r"%s: removed" % qid, timeout=30)
        messages = self.maildir_messages()
        self.assertEqual(len(messages), 1)
        self.assertIn("Subject: delivery", messages[0])
        self.assertIn("hello there", messages[0])
        self.assertIn("status=sent", self.inst.log_text())
        for queue in ("incoming", "active", "deferred", "corrupt"):
            self.assertEqual(self.inst.queue_ids(queue), [], queue)


if __name__ == "__main__":
    unittest.main()
