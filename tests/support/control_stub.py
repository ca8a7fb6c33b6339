"""Stand-ins for the outside programs that the control commands execute
(the control script, the multi-instance wrapper, the instance script):
each call appends its argv, environment (in order) and working directory
as one JSON line to a ledger file, then exits with a given status.

    stub = ControlStub(path_of_stub, ledger_path, status="0")
    ... run the command ...
    stub.calls()   # [{"argv": [...], "env": [[name, value], ...], "cwd": ...}]
"""

import json
import os

STUB_TEXT = """#!/usr/bin/python3 -S
import json, os, sys
with open(%(ledger)r, "a") as f:
    f.write(json.dumps({"argv": sys.argv, "env": [list(kv) for kv in os.environ.items()],
                        "cwd": os.getcwd()}) + "\\n")
sys.exit(%(status)s)
"""

# Environment variables that python itself may add at start-up.
PYTHON_ADDED = ("LC_CTYPE",)


class ControlStub:

    def __init__(self, path, ledger, status="0"):
        """status: a Python expression for the exit status (os is imported),
        so that a stub can fail for some callers only."""
        self.path = path
        self.ledger = ledger
        if os.path.lexists(path):
            os.unlink(path)
        with open(path, "w") as f:
            f.write(STUB_TEXT % {"ledger": ledger, "status": status})
        os.chmod(path, 0o755)

    def calls(self):
        try:
            with open(self.ledger) as f:
                calls = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        for call in calls:
            call["env"] = [kv for kv in call["env"] if kv[0] not in PYTHON_ADDED]
        return calls

    def reset(self):
        if os.path.exists(self.ledger):
            os.unlink(self.ledger)
