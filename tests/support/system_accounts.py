"""The system accounts that the parameter checks expect (.ci/create-users)."""
import grp
import os
import pwd
import subprocess


def accounts_exist():
    """True when the mail owner, nobody and the posting group exist."""
    try:
        pwd.getpwnam("vantrel")
        pwd.getpwnam("nobody")
        grp.getgrnam("dropq")
        return True
    except KeyError:
        return False


def temporary_account(test, name, home):
    """A login account with an empty home directory, for deliveries;
    removed when the test ends. Returns its password entry."""
    subprocess.run(["useradd", "-M", "-d", home, "-s", "/bin/sh", name], check=True,
                   capture_output=True)
    test.addCleanup(subprocess.run, ["userdel", "-f", name], capture_output=True)
    os.makedirs(home)
    pw = pwd.getpwnam(name)
    os.chown(home, pw.pw_uid, pw.pw_gid)
    return pw


def add_test_user(test, inst, name):
    """A local account with its home directory in the instance's tree,
    removed again when the test ends; its pwd entry."""
    return temporary_account(test, name, os.path.join(inst.root, "home-" + name))


def maildir_messages(home, folder="Maildir"):
    """The texts of the messages in a maildir's new/ directory, by name."""
    new = os.path.join(home, folder, "new")
    try:
        names = sorted(os.listdir(new))
    except FileNotFoundError:
        return []
    messages = []
    for name in names:
        with open(os.path.join(new, name)) as f:
            messages.append(f.read())
    return messages
