"""Accounts whose mail the real local delivery agent writes into
maildirs, for end-to-end runs: cleanup, rewrited, schedd and local in a
DeliverInstance.

    m = MaildirInstance(test, accounts=8)
    m.start()
    m.post_load(8, 100, tag="run1")     # [(load id, status), ...]
    m.delivered()                       # {load id: copies}
"""

import os
import subprocess

from deliver_instance import DeliverInstance
from mini_instance import MYHOSTNAME
from system_accounts import add_test_user


def local_line(process_limit="-"):
    return "local unix - n n - %s local\n" % process_limit


class MaildirInstance:
    def __init__(self, test, accounts=8, main_cf=None, local_limit="-", prefix="vmd",
                 extra_master_cf=""):
        self.test = test
        self.spool = "/tmp/vantrel-maildir-spool-%d-%d" % (os.getpid(), id(self))
        os.makedirs(self.spool, exist_ok=True)
        os.chmod(self.spool, 0o1777)
        test.addCleanup(subprocess.run, ["rm", "-rf", self.spool])
        settings = {"home_mailbox": "Maildir/", "alias_maps": "", "biff": "no",
                    "mail_spool_directory": self.spool}
        settings.update(main_cf or {})
        self.d = DeliverInstance(test, transports=(), main_cf=settings,
                                 extra_master_cf=local_line(local_limit) + extra_master_cf)
        self.inst = self.d.inst
        self.users = [add_test_user(test, self.inst, "%s%d%d" % (prefix, os.getpid() % 1000, k))
                      for k in range(accounts)]

    def start(self):
        self.d.start()

    def rcpt_pattern(self):
        """post_load's recipient: process p posts to account p modulo the
        number of accounts (the tool replaces %d with p)."""
        return "%d@" + MYHOSTNAME

    def post_load(self, procs, count, tag, timeout=1800):
        """procs clients post count messages each through the posting
        library; [(load id, status)] and the wall time."""
        if procs > len(self.users):
            raise ValueError("one account per client")
        prefix = self.users[0].pw_name[:-1]
        env = dict(os.environ, MAIL_CONFIG=self.inst.config_dir)
        r = subprocess.run([self.inst.tool("post_load"), "post", str(procs), str(count),
                            prefix + self.rcpt_pattern(), tag],
                           capture_output=True, text=True, timeout=timeout, env=env)
        lines = r.stdout.splitlines()
        results = [tuple(line.split(" ", 1)) for line in lines[:-1]]
        return results, float(lines[-1]) if lines else 0.0

    def maildir_files(self):
        found = []
        for pw in self.users:
            new = os.path.join(pw.pw_dir, "Maildir", "new")
            if os.path.isdir(new):
                found += [os.path.join(new, n) for n in os.listdir(new)]
        return found

    def count(self):
        return len(self.maildir_files())

    def delivered(self):
        """{load id: number of copies} over every account's maildir."""
        copies = {}
        for path in self.maildir_files():
            with open(path, errors="replace") as f:
                for line in f:
                    if line.startswith("X-Load-Id: "):
                        key = line[len("X-Load-Id: "):].strip()
                        copies[key] = copies.get(key, 0) + 1
                        break
                    if line == "\n":
                        break
        return copies

    def clear_maildirs(self):
        for path in self.maildir_files():
            os.unlink(path)


__all__ = ["MaildirInstance", "local_line"]
