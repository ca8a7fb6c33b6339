"""Mail filters in the cleanup service, for mail that does not come from
the SMTP server: the SMTP events it emulates for the filters of
non_ingressd_milters, the macros they see, how each verdict becomes the
fate of the message, and the edits of the queue file that filters ask
for, checked as golden dumps in file order and in reading order."""

import os
import stat
import unittest

from mini_instance import MYHOSTNAME, MiniInstance
from milter_fixture import MilterFilter

ARRIVAL = 1700000000
H = "@" + MYHOSTNAME

FLAG_BOUNCE = 0x01
FLAG_DISCARD = 0x08
FLAG_MILTER = 0x40
FLAG_SMTP_REPLY = 0x80
PICKUP_FLAGS = 0x73
BATCHIND_FLAGS = 0x72
STAT_CONT = 0x08
STAT_DEFER = 0x100


def message(sender="alice", rcpts=("bob",), headers=("Subject: hi",), body=("body",),
            envelope=()):
    lines = ["T %d 0" % ARRIVAL] + list(envelope) + ["S " + sender]
    lines += ["R " + r for r in rcpts]
    lines += ["M"] + ["N " + h for h in headers] + ["N"] + ["N " + b for b in body]
    return lines + ["X", "E"]


class FilterInstance:
    """A mini instance whose cleanup service uses one scripted filter."""

    def __init__(self, test, scenario, services=("cleanup", "rewrited"), **main_cf):
        self.test = test
        inst = self.inst = MiniInstance(test, services=services)
        self.filter = MilterFilter(inst.path(), scenario)
        test.enterContext(self.filter) if hasattr(test, "enterContext") else None
        settings = {"non_ingressd_milters": self.filter.endpoint}
        settings.update(main_cf)
        inst.write_main_cf(**settings)

    def __enter__(self):
        if not hasattr(self.test, "enterContext"):
            self.filter.__enter__()
            self.test.addCleanup(self.filter.__exit__, None, None, None)
        os.chmod(self.filter.socket_path, 0o666)
        self.inst.start()
        return self

    def __exit__(self, *exc):
        return False
