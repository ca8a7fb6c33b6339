"""queueadmin, run by the super-user on queue files that the real cleanup
service wrote, with the queue manager stopped (FIFO readers on its
endpoints): the default structure check and purge, hash depth changes,
names repaired to match their inode numbers, the actions by id and
wholesale, moves that would replace a file, and an interrupted scan."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from mail_instance import clean_environment  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402

# The digits of base 51 in queue ids.
DIGITS = "0123456789" + "BCDFGHJKLMNPQRSTVWXYZ" + "bcdfghjklmnpqrstvwxy"


def base51(value):
    text = ""
    while True:
        text = DIGITS[value % 51] + text
        value //= 51
        if value == 0:
            return text


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class QueueadminCase(unittest.TestCase):
    main_cf = {}

    def setUp(self):
        cf = {"hash_queue_names": "deferred", "hash_queue_depth": "1"}
        cf.update(self.main_cf)
        self.inst = MiniInstance(self, services=("cleanup", "rewrited"), main_cf=cf)
        self.inst.start()
        self.program = os.path.join(self.inst.daemon_dir, "queueadmin")

    def qa(self, *args, input=None):
        r = self.inst.run_as("root", [self.program] + list(args), input=input)
        return r.returncode, r.stderr.decode()

    def post(self):
        answer = self.inst.submit(["T %d 0" % int(time.time()), "S alice@example.test",
                                   "R bob@example.com", "M", "N Subject: t", "N", "N body",
                                   "X", "E"])
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def own(self, path):
        os.chown(path, self.inst.owner.pw_uid, self.inst.owner.pw_gid)

    def place(self, queue_id, queue, depth=None):
        """Moves a file from incoming to queue, depth hash levels down
        (the configured depth of a hashed queue by default)."""
        if depth is None:
            depth = int(self.inst.main_cf["hash_queue_depth"]) if queue == "deferred" else 0
        for level in range(1, depth + 1):
            parent = self.inst.path(queue, *queue_id[:level])
            if not os.path.isdir(parent):
                os.mkdir(parent, 0o700)
                self.own(parent)
        target = self.inst.path(queue, *queue_id[:depth], queue_id)
        os.rename(self.inst.path("incoming", queue_id), target)
        return target

    def log_file(self, queue, queue_id):
        path = self.inst.path(queue, queue_id)
        with open(path, "w") as f:
            f.write("<bob@example.com>: reason\n")
        self.own(path)
        os.chmod(path, 0o600)
        return path

    def new_inode(self, path):
        """Gives the file at path another inode under the same name, as a
        restore from a backup does; the new inode number."""
        shutil.copy2(path, path + ".copy")
        os.rename(path + ".copy", path)
        self.own(path)
        return os.stat(path).st_ino

    def files(self, queue):
        """{name: path relative to the queue} of the files below queue."""
        found = {}
        top = self.inst.path(queue)
        for root, _, names in os.walk(top):
            for name in names:
                found[name] = os.path.relpath(os.path.join(root, name), top)
        return found

    def lines(self, stderr):
        """The log lines without the program name."""
        return [re.sub(r"^queueadmin: ", "", line) for line in stderr.splitlines()]


class Structure(QueueadminCase):

    def test_no_arguments_checks_structure_and_purges(self):
        stale, young, misplaced = self.post(), self.post(), self.post()
        for queue_id, age in ((stale, 2 * 86400), (young, 12 * 3600)):
            path = self.inst.path("incoming", queue_id)
            os.chmod(path, 0o600)
            os.utime(path, (time.time() - age, time.time() - age))
        self.place(misplaced, "deferred", depth=0)
        status, err = self.qa()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(sorted(self.files("incoming")), [young])
        self.assertEqual(self.files("deferred"), {misplaced: "%s/%s" % (misplaced[0], misplaced)})

    def test_lower_hash_depth_moves_files_up(self):
        self.inst.write_main_cf(hash_queue_depth="2")
        ids = [self.post() for _ in range(3)]
        for queue_id in ids:
            self.place(queue_id, "deferred")
        self.inst.write_main_cf(hash_queue_depth="1")
        status, err = self.qa("-s")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.files("deferred"),
                         {queue_id: "%s/%s" % (queue_id[0], queue_id) for queue_id in ids})
        for queue_id in ids:
            self.assertFalse(os.path.exists(self.inst.path("deferred", queue_id[0], queue_id[1])))

    def test_short_id_renamed_to_match_its_inode(self):
        old = self.post()
        self.log_file("defer", old)
        inode = self.new_inode(self.inst.path("incoming", old))
        new = old[:5] + "%X" % inode
        status, err = self.qa("-v")
        self.assertEqual(status, 0, err)
        lines = self.lines(err)
        steps = [line for line in lines if line.startswith("renamed file")]
        self.assertEqual(steps, [
            "renamed file defer/%s as defer/%s#FIX" % (old, new),
            "renamed file incoming/%s as incoming/%s#FIX" % (old, new),
            "renamed file defer/%s#FIX as defer/%s" % (new, new),
            "renamed file incoming/%s#FIX as incoming/%s" % (new, new)])
        self.assertEqual(lines[-2:], ["Renamed to match inode number: 1 message",
                                      "warning: QUEUE FILE NAMES WERE CHANGED TO MATCH INODE "
                                      "NUMBERS"])
        self.assertEqual(sorted(self.files("incoming")), [new])
        self.assertEqual(sorted(self.files("defer")), [new])
        # Nothing left to do.
        self.assertEqual(self.qa(), (0, ""))

    def test_renames_stop_the_actions_by_id(self):
        other = self.post()
        old = self.post()
        self.new_inode(self.inst.path("incoming", old))
        status, err = self.qa("-s", "-d", other)
        self.assertEqual(status, 1)
        self.assertEqual(self.lines(err), [
            "error: QUEUE FILE NAMES WERE CHANGED TO MATCH INODE NUMBERS",
            "warning: OPERATION INCOMPLETE -- RERUN COMMAND TO FIX THE QUEUE FIRST",
            "fatal: CHECK YOUR QUEUE IDS AND RE-ISSUE THE COMMAND"])
        self.assertIn(other, self.files("incoming"))

    def test_bogus_names_are_left(self):
        for name in ("not.an.id", "ABCDEXYZ"):
            path = self.inst.path("incoming", name)
            open(path, "w").close()
            os.chmod(path, 0o700)
        status, err = self.qa("-s")
        self.assertEqual(status, 0)
        self.assertEqual(sorted(self.lines(err)), ["warning: bogus file name: incoming/ABCDEXYZ",
                                                  "warning: bogus file name: incoming/not.an.id"])
        self.assertEqual(sorted(self.files("incoming")), ["ABCDEXYZ", "not.an.id"])

    def test_move_onto_an_existing_name_is_refused(self):
        queue_id = self.post()
        proper = self.place(queue_id, "deferred")
        # The same message under a second name, as a merged restore leaves it.
        stray = self.inst.path("deferred", queue_id)
        os.link(proper, stray)
        status, err = self.qa("-s")
        self.assertEqual(status, 1)
        self.assertEqual(self.lines(err), [
            "warning: OPERATION INCOMPLETE -- RERUN COMMAND TO FIX THE QUEUE FIRST",
            "fatal: rename file deferred/%s as deferred/%s/%s: File exists"
            % (queue_id, queue_id[0], queue_id)])
        self.assertTrue(os.path.exists(proper) and os.path.exists(stray))
        # A hold onto a held file of the same name.
        os.unlink(stray)
        held = self.inst.path("hold", queue_id)
        shutil.copy2(proper, held)
        self.own(held)
        status, err = self.qa("-h", queue_id)
        self.assertEqual(status, 1)
        self.assertEqual(self.lines(err), ["fatal: rename file deferred/%s/%s as hold/%s: File "
                                           "exists" % (queue_id[0], queue_id, queue_id)])
        self.assertTrue(os.path.exists(proper) and os.path.exists(held))


class LongIds(QueueadminCase):
    main_cf = {"enable_long_queue_ids": "yes"}

    def test_long_id_is_checked_only_with_S(self):
        old = self.post()
        self.assertIn("z", old)
        inode = self.new_inode(self.inst.path("incoming", old))
        self.assertEqual(self.qa("-s"), (0, ""))
        self.assertEqual(sorted(self.files("incoming")), [old])
        status, err = self.qa("-S")
        self.assertEqual(status, 0, err)
        new = old[:old.rindex("z") + 1] + base51(inode)
        self.assertEqual(sorted(self.files("incoming")), [new])
        self.assertIn("Renamed to match inode number: 1 message", err)


class Actions(QueueadminCase):

    def test_delete_by_id_removes_the_logs(self):
        deferred, incoming = self.post(), self.post()
        self.place(deferred, "deferred")
        logs = [self.log_file(queue, deferred) for queue in ("defer", "bounce", "trace")]
        status, err = self.qa("-d", deferred, "-d", "-", "-d", "../x", input=incoming.encode())
        self.assertEqual(status, 0)
        self.assertEqual(self.lines(err), [
            "%s: removed" % deferred, "%s: removed" % incoming,
            "warning: invalid mail queue id: ../x", "Deleted: 2 messages"])
        self.assertEqual(self.files("deferred"), {})
        self.assertEqual(self.files("incoming"), {})
        self.assertFalse(any(os.path.exists(log) for log in logs))

    def test_delete_all_wins_over_ids(self):
        one, two = self.post(), self.post()
        self.place(two, "deferred")
        status, err = self.qa("-d", "ALL", "-d", one)
        self.assertEqual(status, 0)
        self.assertEqual(self.lines(err), [
            'warning: option "-d ALL" will ignore other command line queue IDs',
            "Deleted: 2 messages"])
        self.assertEqual(self.files("incoming"), {})
        self.assertEqual(self.files("deferred"), {})

    def test_hold_and_release_all_scan_only_their_queues(self):
        queue_id = self.post()
        self.place(queue_id, "deferred")
        status, err = self.qa("-v", "-h", "ALL")
        self.assertEqual(status, 0)
        lines = self.lines(err)
        self.assertEqual([line for line in lines if line.startswith("queue: ")],
                         ["queue: incoming", "queue: active", "queue: deferred"])
        self.assertEqual(lines[-1], "Placed on hold: 1 message")
        self.assertEqual(sorted(self.files("hold")), [queue_id])
        status, err = self.qa("-v", "-H", "ALL")
        lines = self.lines(err)
        self.assertEqual([line for line in lines if line.startswith("queue: ")], ["queue: hold"])
        self.assertEqual(lines[-1], "Released from hold: 1 message")
        self.assertEqual(self.files("deferred"), {queue_id: "%s/%s" % (queue_id[0], queue_id)})

    def test_requeue_by_id_resets_the_times_requeue_all_not(self):
        one, two = self.post(), self.post()
        later = time.time() + 3600
        for queue_id in (one, two):
            os.utime(self.place(queue_id, "deferred"), (later, later))
        status, err = self.qa("-r", one)
        self.assertEqual((status, self.lines(err)), (0, ["%s: requeued" % one,
                                                         "Requeued: 1 message"]))
        self.assertLess(os.stat(self.inst.path("maildrop", one)).st_mtime, time.time() + 10)
        status, err = self.qa("-r", "ALL")
        self.assertEqual((status, self.lines(err)), (0, ["Requeued: 1 message"]))
        self.assertAlmostEqual(os.stat(self.inst.path("maildrop", two)).st_mtime, later, delta=1)
        self.assertEqual(self.files("deferred"), {})

    def test_hold_and_release_by_id(self):
        queue_id = self.post()
        self.place(queue_id, "deferred")
        self.assertEqual(self.qa("-h", queue_id), (0, "queueadmin: %s: placed on hold\n"
                                                      "queueadmin: Placed on hold: 1 message\n"
                                                      % queue_id))
        self.assertEqual(self.qa("-H", queue_id),
                         (0, "queueadmin: %s: released from hold\n"
                             "queueadmin: Released from hold: 1 message\n" % queue_id))
        self.assertIn(queue_id, self.files("deferred"))
        # Not found: silent.
        self.assertEqual(self.qa("-H", queue_id), (0, ""))


class Interrupted(QueueadminCase):

    def test_interrupt_mid_scan(self):
        # Complete files in the flat deferred queue, each misplaced there.
        top = self.inst.path("deferred")
        for n in range(4000):
            tmp = os.path.join(top, "tmp")
            fd = os.open(tmp, os.O_CREAT | os.O_WRONLY, 0o700)
            inode = os.fstat(fd).st_ino
            os.close(fd)
            os.rename(tmp, os.path.join(top, "%05X%X" % (n, inode)))
        env = clean_environment()
        env["MAIL_CONFIG"] = self.inst.config_dir
        proc = subprocess.Popen([self.program, "-v", "-s", "deferred"], stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, env=env, text=True)
        # Once files move; the unread messages then hold the scan up.
        for line in proc.stderr:
            if "renamed file" in line:
                break
        proc.send_signal(signal.SIGINT)
        rest = proc.stderr.read()
        self.assertEqual(proc.wait(30), signal.SIGINT)
        self.assertTrue(rest.endswith("queueadmin: warning: OPERATION INCOMPLETE -- RERUN "
                                      "COMMAND TO FIX THE QUEUE FIRST\n"), rest[-300:])
        # Run again, it completes.
        status, err = self.qa("-s")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(len(self.files("deferred")), 4000)
        self.assertEqual([f for f in os.listdir(top) if not os.path.isdir(os.path.join(top, f))],
                         [])


if __name__ == "__main__":
    unittest.main()
