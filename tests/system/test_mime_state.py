"""The MIME parser against golden outputs: each tests/mime/*.out starts
with the driver's arguments ("# args: ... file.msg") and holds every
callback the driver printed. VANTREL_REGENERATE=1 rewrites the outputs
(review the diff before committing)."""

import glob
import os
import shlex
import subprocess
import unittest

DRIVER = os.path.join(os.environ.get("VANTREL_BUILD_DIR", "build"), "tools", "mime_driver")
CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mime")


def run_case(path):
    with open(path, "rb") as f:
        header, _, expected = f.read().partition(b"\n")
    if not header.startswith(b"# args:"):
        raise ValueError("%s: first line must be '# args: ...'" % path)
    args = shlex.split(header[len(b"# args:"):].decode())
    args[-1] = os.path.join(CASES, args[-1])
    r = subprocess.run([DRIVER] + args, capture_output=True, timeout=30)
    return header, expected, r


class MimeGoldenTest(unittest.TestCase):
    def test_golden_outputs(self):
        paths = sorted(glob.glob(os.path.join(CASES, "*.out")))
        self.assertTrue(paths, "no golden outputs in " + CASES)
        for path in paths:
            with self.subTest(case=os.path.basename(path)):
                header, expected, r = run_case(path)
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                self.assertEqual(r.stderr, b"")
                if os.environ.get("VANTREL_REGENERATE"):
                    with open(path, "wb") as f:
                        f.write(header + b"\n" + r.stdout)
                    continue
                self.assertEqual(r.stdout.decode(errors="replace").splitlines(),
                                 expected.decode(errors="replace").splitlines())

    def test_bad_arguments(self):
        r = subprocess.run([DRIVER, "-o", "x1"], capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("bad number: x1", r.stderr)


if __name__ == "__main__":
    unittest.main()
