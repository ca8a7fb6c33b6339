"""What the load drivers under bench/ share: the test case that holds an
instance's clean-ups, and the common command line."""

import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))


class Owner(unittest.TestCase):
    """Holds the instance's clean-ups (the harness wants a test case)."""

    def runTest(self):
        pass


def load_arguments(count=200):
    """--build, --repetitions and --count (messages per client, count by
    default); points the harness at the build."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--count", type=int, default=count, help="messages per client")
    args = parser.parse_args()
    os.environ["VANTREL_BUILD_DIR"] = os.path.abspath(args.build)
    return args


def message_arguments(messages=10000):
    """--build, --repetitions and --messages (messages per run, messages
    by default); points the harness at the build."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--messages", type=int, default=messages, help="messages per run")
    args = parser.parse_args()
    os.environ["VANTREL_BUILD_DIR"] = os.path.abspath(args.build)
    return args
