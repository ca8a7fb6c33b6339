"""The queue listing service queuelist under the harness's master, over
queue files that the instance itself made: a maildrop file posted with
dropq, a message held by cleanup, one in delivery (active) and one whose
recipients the test agent deferred, with the reasons that the
notification service logged. The listing on the public endpoint matches
a golden text (short and long queue ids, a fixed time zone), and the
stand-alone program (-S) writes the same bytes."""

import os
import socket
import subprocess
import time
import unittest

from mail_instance import clean_environment, wait_until
from mini_instance import MiniInstance
from queue_file import encode_records, records
from system_accounts import temporary_account

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
QUEUELIST_LINE = "queuelist unix n - n - - queuelist\n"

# A zone without a database entry: local time is UTC plus 5:30.
TZ = "XYZ-5:30"
ARRIVAL = 1700000000  # Wed Nov 15 03:43:20 2023 in TZ


def local_asctime(when):
    return time.asctime(time.gmtime(when + 5 * 3600 + 30 * 60))

HEADER = "-Queue ID- --Size-- ----Arrival Time---- -Sender/Recipient-------"
CLEANUP_FLAG_HOLD = 0x4

HEADERS = ["N From: alice@example.com", "N Date: Tue, 14 Nov 2023 22:13:20 +0000",
           "N Message-Id: <listing@example.com>", "N Subject: listing", "N"]


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ListingCase(unittest.TestCase):
    long_ids = False

    def setUp(self):
        cf = {"import_environment": "MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG LANG=C TZ=" + TZ,
              "enable_long_queue_ids": "yes" if self.long_ids else "no",
              "hash_queue_names": "deferred", "hash_queue_depth": "1",
              "minimal_backoff_time": "1h", "maximal_backoff_time": "2h",
              "queue_run_delay": "1h"}
        self.inst = MiniInstance(self, services=("cleanup", "rewrited", "schedd", "bounce"),
                                 agents=("smtp",), master_cf=QUEUELIST_LINE, main_cf=cf)
        self.user = temporary_account(self, "ql%05d" % (os.getpid() % 100000),
                                      os.path.join(self.inst.root, "home"))
        self.inst.start()

    def listing(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(20)
        self.addCleanup(sock.close)
        sock.connect(self.inst.path("public", "queuelist"))
        text = b""
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return text.decode("latin-1")
            text += chunk

    def stand_alone(self):
        env = clean_environment()
        env.update({"MAIL_CONFIG": self.inst.config_dir, "TZ": TZ})
        r = subprocess.run([os.path.join(self.inst.daemon_dir, "queuelist"), "-S"],
                           stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode("latin-1")

    def submit(self, sender, rcpts, late_rcpts=(), flags=0):
        lines = ["T %d 0" % ARRIVAL, "S " + sender] + ["R " + r for r in rcpts]
        lines += ["M"] + HEADERS + ["N hello", "X"] + ["R " + r for r in late_rcpts] + ["E"]
        answer = self.inst.submit(lines, flags=flags)
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def find(self, queue, queue_id):
        for top, _, names in os.walk(self.inst.path(queue)):
            if queue_id in names:
                return os.path.join(top, queue_id)
        return None

    def dropq(self):
        records = [("S", self.user.pw_name), ("R", "bob@example.net"), ("M", ""),
                   ("N", "Subject: t"), ("N", ""), ("N", "x"), ("X", ""), ("E", "")]
        r = self.inst.run_as(self.user.pw_name, [os.path.join(self.inst.daemon_dir, "dropq")],
                             input=encode_records(records))
        self.assertEqual(r.returncode, 0, r.stderr)
        (name,) = self.inst.queue_ids("maildrop")
        return name


class Listing(ListingCase):
    """A golden listing: {name} fields hold what changes from run to run
    (queue ids, and the maildrop file's arrival time, whose microseconds
    also change its size)."""

    def fields(self, maildrop, active, deferred, held):
        (arrival,) = [int(data.split()[0]) for rtype, data
                      in records(self.inst.path("maildrop", maildrop)) if rtype == "T"]
        paths = [self.inst.path("maildrop", maildrop), self.find("active", active),
                 self.find("deferred", deferred), self.find("hold", held)]
        sizes = [os.stat(p).st_size for p in paths]
        return {"md_size": sizes[0], "kbytes": sum(sizes) // 1024,
                "maildrop": maildrop + " ", "active": active + "*", "deferred": deferred + " ",
                "held": held + "!", "md_user": self.user.pw_name,
                "md_time": local_asctime(arrival)}

    def golden(self, text, fields):
        width, time_width = (17, 19) if self.long_ids else (11, 20)
        path = os.path.join(GOLDEN, "queuelist_%s_ids.txt" % ("long" if self.long_ids else "short"))
        if os.environ.get("WRITE_GOLDEN"):
            template = text.replace(fields["md_time"][:time_width],
                                    "{md_time:%d.%d}" % (time_width, time_width))
            for name in ("maildrop", "active", "deferred", "held"):
                template = template.replace(fields[name].ljust(width), "{%s:<%d}" % (name, width))
            template = template.replace(" " + fields["md_user"] + "\n", " {md_user}\n")
            template = template.replace(" %7d {md_time" % fields["md_size"],
                                        " {md_size:>7} {md_time")
            template = template.replace("-- %d Kbytes" % fields["kbytes"], "-- {kbytes} Kbytes")
            with open(path, "w") as f:
                f.write(template)
        with open(path) as f:
            return f.read().format(**fields)

    def test_listing_matches_golden_text_and_stand_alone_mode(self):
        self.assertEqual(self.listing(), "Mail queue is empty\n")
        self.assertEqual(self.stand_alone(), "Mail queue is empty\n")
        maildrop = self.dropq()
        held = self.submit("", ["bob@example.net", "j\u00f6rg@example.net"],
                           late_rcpts=["late@example.net"], flags=CLEANUP_FLAG_HOLD)
        wait_until(lambda: self.find("hold", held), what="held file")
        # Three deferred recipients, two reasons; the queue file names them too.
        deferred = self.submit("alice@example.com",
                               ["defer-1@example.net", "defer-2@example.net", "hop@example.net"])
        wait_until(lambda: self.find("deferred", deferred), timeout=30, what="deferred file")
        # The agent sleeps on this one while its file stays active.
        active = self.submit("carol@example.com", ["delay60000@example.org"])
        wait_until(lambda: self.find("active", active) and self.inst.ledger.lines("rcpt"),
                   timeout=30, what="active file")
        text = self.listing()
        self.assertEqual(text, self.golden(text, self.fields(maildrop, active, deferred, held)))
        self.assertEqual(self.stand_alone(), text)


class LongIds(Listing):
    long_ids = True


class UnreadableMaildrop(ListingCase):

    def test_unreadable_maildrop_file_shows_its_owner(self):
        maildrop = self.dropq()
        path = self.inst.path("maildrop", maildrop)
        os.chmod(path, 0o700)
        st = os.stat(path)
        when = local_asctime(st.st_mtime)[:20]
        self.assertEqual(self.listing(), "%s\n%-10s  %7d %s (maildrop queue, sender UID %d)\n"
                         "\n-- 0 Kbytes in 1 Request.\n"
                         % (HEADER, maildrop, st.st_size, when, self.user.pw_uid))


if __name__ == "__main__":
    unittest.main()
