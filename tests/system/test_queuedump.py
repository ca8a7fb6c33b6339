"""queuedump on queue files that the real cleanup service wrote and on a
maildrop file that the real dropq wrote, against golden outputs; the
queue search of -q, input that is no queue file, and damaged files that
must end without a large allocation or an endless loop."""

import os
import re
import resource
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from mail_instance import clean_environment  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from queue_file import encode_records  # noqa: E402

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")

# A header line longer than a record: stored as pieces.
LONG_HEADER = "X-Long: " + "abcdefghij" * 300

MESSAGE = ["T 1700000000 0", "S alice@example.test", "R bob@example.com", "M",
           "N Subject: hi", "N " + LONG_HEADER, "N \tcontinued", "N", "N body line",
           "N Not: a header", "X", "E"]


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class QueuedumpTest(unittest.TestCase):

    def setUp(self):
        # Flat queues: a queue file is queue/<name>/<id>.
        self.inst = MiniInstance(self, services=("cleanup", "rewrited"),
                                 main_cf={"hash_queue_names": "flush"})
        self.inst.start()
        answer = self.inst.submit(MESSAGE)
        self.assertEqual(answer.status, 0, answer)
        self.queue_id = answer.queue_id
        self.program = os.path.join(self.inst.daemon_dir, "queuedump")

    def dump(self, args, input=None):
        env = clean_environment()
        env.update(MAIL_CONFIG=self.inst.config_dir, TZ="UTC")
        return subprocess.run([self.program] + list(args), capture_output=True, env=env,
                              input=input, cwd=self.inst.queue_dir, timeout=60)

    def mask(self, text, queue_id):
        text = text.replace(queue_id, "QUEUE_ID")
        text = re.sub(r"\d{14}\.QUEUE_ID", "DATE.QUEUE_ID", text)
        return re.sub(r"(create_time: ).*", r"\1CREATE_TIME", text)

    def check_golden(self, name, args, queue_id=None):
        r = self.dump(args)
        self.assertEqual((r.returncode, r.stderr), (0, b""), args)
        text = self.mask(r.stdout.decode(), queue_id or self.queue_id)
        path = os.path.join(GOLDEN, name)
        if os.environ.get("WRITE_GOLDEN"):
            with open(path, "w") as f:
                f.write(text)
        with open(path) as f:
            self.assertEqual(text, f.read(), name)

    def test_queue_file_sections(self):
        path = "incoming/" + self.queue_id
        self.check_golden("queuedump_full.txt", [path])
        self.check_golden("queuedump_header.txt", ["-h", path])
        self.check_golden("queuedump_body.txt", ["-b", path])
        self.check_golden("queuedump_envelope.txt", ["-e", path])
        self.check_golden("queuedump_offsets.txt", ["-o", "-d", path])

    def test_maildrop_file(self):
        r = self.inst.run_as("nobody", [os.path.join(self.inst.daemon_dir, "dropq")],
                             input=encode_records([("S", "alice"), ("R", "bob@example.com"),
                                                   ("M", ""), ("N", "Subject: t"), ("N", ""),
                                                   ("N", "text"), ("X", ""), ("E", "")]))
        self.assertEqual(r.returncode, 0, r.stderr)
        (queue_id,) = self.inst.queue_ids("maildrop")
        r = self.dump(["maildrop/" + queue_id])
        text = r.stdout.decode()
        self.assertRegex(text, r"^\*\*\* ENVELOPE RECORDS maildrop/%s \*\*\*\n"
                               r"message_arrival_time: .*\n" % queue_id)
        self.assertTrue(text.endswith("sender: alice\nrecipient: bob@example.com\n"
                                      "*** MESSAGE CONTENTS maildrop/%s ***\n"
                                      "Subject: t\n\ntext\n"
                                      "*** HEADER EXTRACTED maildrop/%s ***\n"
                                      "*** MESSAGE FILE END maildrop/%s ***\n"
                                      % (queue_id, queue_id, queue_id)), text)
        self.assertEqual(self.dump(["-h", "maildrop/" + queue_id]).stdout, b"Subject: t\n")

    def test_queue_ids_are_searched_in_the_queues(self):
        for queue in ("maildrop", "active", "deferred", "hold", "saved"):
            os.makedirs(self.inst.path(queue), exist_ok=True)
            source = [self.inst.path(q, self.queue_id) for q in ("incoming", "maildrop",
                      "active", "deferred", "hold", "saved")
                      if os.path.exists(self.inst.path(q, self.queue_id))][0]
            os.rename(source, self.inst.path(queue, self.queue_id))
            r = self.dump(["-q", "-h", self.queue_id])
            self.assertEqual((r.returncode, r.stdout[:12]), (0, b"Subject: hi\n"), queue)
        r = self.dump(["-q", "ABCDEF"])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"fatal: open queue file ABCDEF: No such file or directory", r.stderr)
        r = self.dump(["-q", "../x"])
        self.assertIn(b"fatal: bad mail queue ID: ../x", r.stderr)

    def test_input_that_is_no_queue_file(self):
        r = self.dump(["-e"], input=b"")
        self.assertEqual((r.returncode, r.stdout), (0, b"*** ENVELOPE RECORDS stdin ***\n"))
        bad = os.path.join(self.inst.root, "bad")
        with open(bad, "wb") as f:
            f.write(b"Hello, this is text\n")
        r = self.dump(["-h", bad, "incoming/" + self.queue_id])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode(), "queuedump: warning: %s: input is not a valid queue "
                                            "file\n" % bad)
        self.assertTrue(r.stdout.startswith(b"Subject: hi\n"), r.stdout[:100])

    def test_damaged_files_end(self):
        # A sender record that claims 2 GB, in a file of a few bytes.
        huge = os.path.join(self.inst.root, "huge")
        with open(huge, "wb") as f:
            f.write(encode_records([("T", "1 0")]) + b"S\xff\xff\xff\xff\x07tiny")
        # A pointer record that leads to itself.
        loop = os.path.join(self.inst.root, "loop")
        with open(loop, "wb") as f:
            f.write(b"S\x01ap\x013")
        for args, data in (([huge], None), ([], open(huge, "rb").read()), ([loop], None),
                           (["-v", loop], None)):
            r = self.dump(args, input=data)
            self.assertEqual(r.returncode, 1, args)
            self.assertRegex(r.stderr.decode(), r"fatal: (record read error|bad pointer record, "
                                                r"or input is not seekable)")
        # Peak memory of the largest child so far, in kilobytes.
        self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, 200 * 1024)

    def test_invalid_size_record(self):
        path = os.path.join(self.inst.root, "size")
        shutil.copy(self.inst.path("incoming", self.queue_id), path)
        with open(path, "r+b") as f:
            data = bytearray(f.read())
            # The first digit of the data offset becomes a letter.
            text = data[2:2 + data[1]].decode()
            at = 2 + text.index(text.split()[1])
            data[at] = ord("x")
            f.seek(0)
            f.write(data)
        r = self.dump([path])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"fatal: invalid size record: ", r.stderr)


if __name__ == "__main__":
    unittest.main()
