"""The system accounts that the parameter checks expect (.ci/create-users)."""
import grp
import pwd


def accounts_exist():
    """True when the mail owner, nobody and the posting group exist."""
    try:
        pwd.getpwnam("vantrel")
        pwd.getpwnam("nobody")
        grp.getgrnam("dropq")
        return True
    except KeyError:
        return False


def add_account(test, name, home):
    """A temporary login account (useradd; removed by test's clean-up)
    with the home directory home, made and owned by it; its pwd entry.
    test is anything with addCleanup (a test case)."""
    import os
    import subprocess
    subprocess.run(["useradd", "-M", "-d", home, "-s", "/bin/sh", name], check=True,
                   capture_output=True)
    test.addCleanup(subprocess.run, ["userdel", "-f", name], capture_output=True)
    os.makedirs(home)
    pw = pwd.getpwnam(name)
    os.chown(home, pw.pw_uid, pw.pw_gid)
    return pw
