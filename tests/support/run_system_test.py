"""Runs one system test script for ctest: its test cases, verbosely, and
an exit status that tells ctest what happened.

    python3 tests/support/run_system_test.py tests/system/test_demo.py

0 when every case passed (some may have been skipped), 1 when one failed,
SKIPPED (77, the test's SKIP_RETURN_CODE) when every case was skipped:
a script whose cases all need root shows as "Skipped" under a plain user,
not as "Passed".
"""

import importlib.util
import os
import sys
import unittest

SKIPPED = 77


def load(script):
    """The script as a module (not as __main__: its own unittest.main()
    stays out of it), with its folder first on the path as when run."""
    folder = os.path.dirname(os.path.abspath(script))
    sys.path.insert(0, folder)
    name = os.path.splitext(os.path.basename(script))[0]
    found = importlib.util.spec_from_file_location(name, script)
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    found.loader.exec_module(module)
    return module


class CountingResult(unittest.TextTestResult):
    """Also counts the cases that ran to the end and passed."""

    passed = 0

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1


def main(argv):
    if len(argv) != 2:
        print("usage: run_system_test.py SCRIPT", file=sys.stderr)
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromModule(load(argv[1]))
    result = unittest.TextTestRunner(verbosity=2, resultclass=CountingResult).run(suite)
    if not result.wasSuccessful():
        return 1
    # A class skipped in setUpClass counts as one skip and no run.
    if result.skipped and result.passed == 0 and not result.expectedFailures:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
