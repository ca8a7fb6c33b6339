"""The test delivery agent (tests/tools/test_agent) in an instance: its
master.cf line and its ledger.

    inst = MiniInstance(self, master_cf=agent_line("smtp"))
    ...
    ledger = AgentLedger(inst)
    ledger.lines("rcpt")            # [{"recipient": ..., "result": ...}, ...]
    ledger.wait_for("final", 3)     # once three replies are written

Recipients are handled by the word that starts their local part (defer,
fail, hop, hopbad, delayN, exit, corrupt; anything else is delivered);
see test_agent.cpp.
"""

import os
import time


def agent_line(service, process_limit="-", args=""):
    """A master.cf line that runs test_agent as the transport service."""
    return "%s unix - - n - %s test_agent%s\n" % (service, process_limit,
                                                  " " + args if args else "")


def _unescape(value):
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value):
            nxt = value[i + 1]
            if nxt == "x":
                out.append(chr(int(value[i + 2:i + 4], 16)))
                i += 4
                continue
            out.append({"t": "\t", "n": "\n"}.get(nxt, nxt))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def parse_line(text):
    """One ledger line as {"kind": keyword, name: value, ...}."""
    fields = text.rstrip("\n").split("\t")
    entry = {"kind": fields[0]}
    for field in fields[1:]:
        name, _, value = field.partition("=")
        entry[name] = _unescape(value)
    return entry


class AgentLedger:
    def __init__(self, inst, path=None):
        self.path = path or os.path.join(inst.data_dir, "test_agent.ledger")

    def lines(self, kind=None):
        try:
            with open(self.path) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        # A line cut short by a kill -9 has no newline yet.
        entries = [parse_line(t) for t in text.split("\n")[:-1]]
        return [e for e in entries if kind is None or e["kind"] == kind]

    def wait_for(self, kind, count=1, timeout=20, where=None):
        """The lines of kind (that satisfy where) once there are count."""
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in self.lines(kind) if where is None or where(e)]
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError("%d of %d %s lines in %d s:\n%s" % (
                    len(found), count, kind, timeout, "\n".join(map(str, self.lines()))))
            time.sleep(0.05)


__all__ = ["AgentLedger", "agent_line", "parse_line"]
