"""The installed system as a real daemon: "cmake --install --prefix" into a
temporary root, with the main.cf and master.cf that installation writes,
started and stopped by vantrel in a private mount and network namespace
(ingressd on port 25 of its own loopback), one message by SMTP into an
account's maildir."""

import os
import shutil
import subprocess
import tempfile
import unittest

from mail_instance import BUILD, MailInstance, wait_until
from system_accounts import temporary_account

CLIENT = r"""
import smtplib, sys
source, sender, recipient = sys.argv[1:4]
s = smtplib.SMTP("127.0.0.1", 25, source_address=(source, 0), timeout=30)
try:
    s.sendmail(sender, [recipient], "Subject: installed\n\nhello from the test\n")
    print("sent")
except smtplib.SMTPRecipientsRefused as e:
    code, text = e.recipients[recipient]
    print(code, text.decode())
s.quit()
"""


class Installed(unittest.TestCase):

    def setUp(self):
        # Only for the log capture and the namespaces; its own tree stays idle.
        self.inst = MailInstance(self)
        self.inst.require_log()
        self.inst.private_network()
        self.prefix = tempfile.mkdtemp(prefix="vantrel-prefix-")
        os.chmod(self.prefix, 0o755)
        self.addCleanup(shutil.rmtree, self.prefix, ignore_errors=True)
        self.addCleanup(self.kill_leftovers)
        env = dict(os.environ)
        env.pop("VANTREL_SMTP_PORT", None)
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix],
                           capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.config = os.path.join(self.prefix, "etc", "vantrel")
        self.sbin = os.path.join(self.prefix, "sbin")
        r = subprocess.run([os.path.join(self.sbin, "aliasgen"), "-c", self.config,
                            "dbm:" + os.path.join(self.config, "aliases")],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        holder = self.inst.namespace_command(["sh", "-c", "echo ready; exec sleep 600"])
        self.holder = subprocess.Popen(holder, stdout=subprocess.PIPE, text=True,
                                       start_new_session=True)
        self.addCleanup(self.holder.wait)
        self.addCleanup(self.holder.kill)
        self.assertEqual(self.holder.stdout.readline(), "ready\n")

    def inside(self, argv, timeout=60):
        enter = ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "--"]
        return subprocess.run(enter + list(argv), capture_output=True, text=True,
                              timeout=timeout, env={"PATH": os.environ["PATH"]},
                              start_new_session=True)

    def vantrel(self, *words):
        return self.inside([os.path.join(self.sbin, "vantrel"), "-c", self.config] + list(words))

    def tree_pids(self):
        pids = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    exe = os.readlink("/proc/%s/exe" % entry)
                except OSError:
                    continue
                if exe.startswith(self.prefix + "/"):
                    pids.append(int(entry))
        return pids

    def kill_leftovers(self):
        for pid in self.tree_pids():
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass

    def stop_and_check_gone(self):
        r = self.vantrel("stop")
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: not self.tree_pids(), 20, "no process of the installed tree")

    def test_start_deliver_refuse_relay_stop(self):
        with open(os.path.join(self.config, "main.cf")) as f:
            main_cf = f.read()
        self.assertIn("inet_interfaces = loopback-only\n", main_cf)
        self.assertIn("daemon_directory = %s/libexec/vantrel\n" % self.prefix, main_cf)
        dropq = os.stat(os.path.join(self.sbin, "dropq"))
        self.assertTrue(dropq.st_mode & 0o2000)

        r = self.vantrel("check")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.vantrel("start")
        self.assertEqual(r.returncode, 0, r.stderr + self.inst.log_text())
        r = self.vantrel("start")
        self.assertEqual(r.returncode, 1)
        self.assertIn("already running", r.stderr)
        self.assertEqual(self.vantrel("status").returncode, 0)

        name = "vti%d" % os.getpid()
        home = os.path.join(self.inst.root, "home")
        temporary_account(self, name, home)
        r = self.inside(["python3", "-c", CLIENT, "127.0.0.1", "sender@example.org",
                         name + "@localhost"])
        self.assertEqual(r.stdout, "sent\n", r.stderr + self.inst.log_text())
        new = os.path.join(home, "Maildir", "new")
        names = wait_until(lambda: os.path.isdir(new) and os.listdir(new), 30,
                           "a message in " + new)
        with open(os.path.join(new, names[0])) as f:
            self.assertIn("hello from the test", f.read())
        r = self.inside(["python3", "-c", CLIENT, "127.0.0.2", "sender@example.org",
                         "someone@example.com"])
        self.assertIn("554", r.stdout, r.stderr)
        self.assertIn("Relay access denied", r.stdout)

        r = self.vantrel("reload")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.inst.log.wait_for("reload")
        self.stop_and_check_gone()
        self.assertEqual(self.vantrel("status").returncode, 1)

        # The daemon mode of mailsubmit starts it as well.
        r = self.inside([os.path.join(self.sbin, "mailsubmit"), "-C", self.config, "-bd"])
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_until(lambda: self.vantrel("status").returncode == 0, 30, "a running system")
        self.stop_and_check_gone()


if __name__ == "__main__":
    unittest.main()
