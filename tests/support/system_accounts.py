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
