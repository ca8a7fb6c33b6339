"""The system's main job, once: a private instance (master, cleanup,
rewrited, schedd, local, pickup, the notification service, and ingressd on
a free loopback port) on a temporary tree, with a temporary account whose
mailbox is the maildir ~/Maildir/. The account posts one message with
mailsubmit (through the set-gid dropq, maildrop and pickup) and one is sent
by SMTP (smtplib); both are printed from the account's maildir. Everything is removed at the end,
the account included.

Run by tests/demo (which builds first), as root:

    VANTREL_BUILD_DIR=build/release PYTHONPATH=tests/support \\
        python3 tests/support/demo_instance.py
"""

import os
import smtplib
import subprocess
import sys

from mail_instance import free_port, wait_until
from mini_instance import MYHOSTNAME, MiniInstance
from system_accounts import temporary_account

SERVICES = ("cleanup", "rewrited", "schedd", "local", "bounce", "anvil", "pickup", "tablegate")
SENDER = "demo-sender@example.test"
DELIVERY_TIMEOUT = 60


class Failure(Exception):
    pass


class Session:
    """What MailInstance expects of its test: clean-ups, run last first."""

    def __init__(self):
        self.cleanups = []

    def addCleanup(self, fn, *args, **kwargs):
        self.cleanups.append((fn, args, kwargs))

    def skipTest(self, why):
        raise Failure(why)

    def close(self):
        while self.cleanups:
            fn, args, kwargs = self.cleanups.pop()
            try:
                fn(*args, **kwargs)
            except Exception as e:  # keep cleaning up
                print("clean-up: %s" % e, file=sys.stderr)


def say(text):
    print("demo: " + text, flush=True)


def add_demo_account(session, root):
    name = "vdemo%d" % os.getpid()
    try:
        return temporary_account(session, name, os.path.join(root, "home-" + name))
    except subprocess.CalledProcessError as e:
        raise Failure("useradd %s: %s" % (name, e.stderr.decode(errors="replace").strip()))


def post_message(inst, account, recipient):
    """Posts as the account, the way a local user does."""
    text = ("To: %s\nSubject: posted with mailsubmit\n\n"
            "This message was posted with mailsubmit by %s.\n" % (recipient, account.pw_name))
    r = inst.run_as(account.pw_name, [os.path.join(inst.daemon_dir, "mailsubmit"), recipient],
                    input=text.encode(), timeout=120)
    if r.returncode != 0:
        raise Failure("mailsubmit: %s%s" % (r.stdout.decode(errors="replace"),
                                            r.stderr.decode(errors="replace")))


def send_smtp(port, recipient):
    """The server's reply to the end of the message text."""
    text = ("From: %s\r\nTo: %s\r\nSubject: sent by SMTP\r\n\r\n"
            "This message was sent to ingressd with smtplib.\r\n" % (SENDER, recipient))
    with smtplib.SMTP("127.0.0.1", port, timeout=60) as client:
        client.ehlo("client.example.test")
        accepted(*client.mail(SENDER))
        accepted(*client.rcpt(recipient))
        return accepted(*client.data(text))


def accepted(code, reply):
    """The SMTP reply as text, when it is a 250."""
    text = "%d %s" % (code, reply.decode(errors="replace"))
    if code != 250:
        raise Failure("SMTP: " + text)
    return text


def queued_files(inst):
    found = []
    for queue in ("incoming", "active", "deferred"):
        for top, _, files in os.walk(inst.path(queue)):
            found += [os.path.join(top, f) for f in files]
    return found


def wait_for(predicate, what, inst):
    try:
        return wait_until(predicate, DELIVERY_TIMEOUT, what)
    except AssertionError:
        left = [os.path.relpath(p, inst.queue_dir) for p in queued_files(inst)]
        raise Failure("timed out waiting for %s; in the queue: %s\nlog:\n%s" % (
            what, ", ".join(left) or "nothing", inst.log_text()))


def run(session):
    port = free_port()
    inst = MiniInstance(session, services=SERVICES, main_cf={
        "home_mailbox": "Maildir/",
        "biff": "no",
        # The default recipient check: the system's accounts (through
        # tablegate) and the alias table.
        "local_recipient_maps": None,
        "ingressd_peername_lookup": "no",
    }, master_cf="127.0.0.1:%d inet n - n - - ingressd\n" % port)
    aliases = os.path.join(inst.config_dir, "aliases")
    inst._write_config("aliases", "postmaster: root\n")
    inst.write_main_cf(alias_maps="texthash:" + aliases)
    account = add_demo_account(session, inst.root)
    recipient = "%s@%s" % (account.pw_name, MYHOSTNAME)
    say("instance in %s, ingressd on 127.0.0.1:%d, account %s" % (inst.root, port,
                                                                   account.pw_name))
    inst.start()
    post_message(inst, account, recipient)
    say("posted with mailsubmit as %s" % account.pw_name)
    say("sent by SMTP to ingressd: " + send_smtp(port, recipient))
    new_dir = os.path.join(account.pw_dir, "Maildir", "new")
    names = wait_for(lambda: os.path.isdir(new_dir) and len(os.listdir(new_dir)) >= 2 and
                     sorted(os.listdir(new_dir)), "two messages in " + new_dir, inst)
    for name in names:
        path = os.path.join(new_dir, name)
        print("==> %s <==" % path)
        with open(path, errors="replace") as f:
            sys.stdout.write(f.read())
        print(flush=True)
    wait_for(lambda: not queued_files(inst), "an empty queue", inst)
    say("both messages delivered, the queue is empty")


def main(argv):
    if len(argv) > 1:
        print("usage: %s" % argv[0], file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("demo: run as root", file=sys.stderr)
        return 2
    session = Session()
    try:
        run(session)
    except (Failure, AssertionError, OSError, smtplib.SMTPException) as e:
        print("demo: FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        session.close()
    say("stopped and cleaned up")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
