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


def bind_default_config(inst, main_cf_text):
    """Makes main_cf_text the main.cf of the compiled-in configuration
    directory for what runs through inst.namespace_command(): a directory
    holding it is mounted over the nearest existing parent of that
    directory in the private mount namespace (never over the directory
    itself, which other tests make and remove). Returns the directory."""
    import subprocess
    from mail_instance import TOOLS_DIR
    if inst.log_problem is not None:
        inst.test.skipTest(inst.log_problem)
    default_dir = subprocess.run([os.path.join(TOOLS_DIR, "params_driver"), "-D"],
                                 capture_output=True, text=True, check=True).stdout.strip()
    target = os.path.dirname(default_dir)
    while not os.path.isdir(target):
        target = os.path.dirname(target)
    source = os.path.join(inst.root, "default-config")
    inner = os.path.join(source, os.path.relpath(default_dir, target))
    os.makedirs(inner, exist_ok=True)
    path = inner
    while True:
        os.chmod(path, 0o755)
        if path == source:
            break
        path = os.path.dirname(path)
    with open(os.path.join(inner, "main.cf"), "w") as f:
        f.write(main_cf_text)
    os.chmod(os.path.join(inner, "main.cf"), 0o644)
    if (source, target) not in inst.binds:
        inst.binds.append((source, target))
    return default_dir
