"""A mail filter on Debian's python3-milter, scripted by a JSON scenario,
that logs every callback it gets as one JSON line. Run by MilterFilter
(milter_fixture.py) with /usr/bin/python3:

    milter_filter.py SOCKET_PATH|inet:PORT@127.0.0.1 SCENARIO.json LOG_PATH

Scenario keys (all optional):
  verdicts   {callback: "continue"|"reject"|"tempfail"|"accept"|"discard"|"skip"}
             callbacks: connect hello envfrom envrcpt data header eoh body eom unknown
  setreply   {callback: [rcode, xcode, line, ...]} before that callback's verdict
  quarantine reason text, asked for at eom
  progress   true: a progress report at eom
  edits      [[request, args...], ...] at eom: addheader (field, value[, idx]),
             chgheader (field, idx, value), addrcpt (rcpt[, params]), delrcpt (rcpt),
             chgfrom (sender[, params]), replacebody (text)
  pace       seconds to wait before each edit request
  protocols  ["rcpt_rej", "leadspc"]: options the filter asks for
  noreply    [callback, ...]: replies waived; nocallback: events not wanted
  symlist    {stage: "names"}, stage one of connect helo envfrom envrcpt data eom eoh
  macros     [name, ...] looked up in every callback and logged
"""

import json
import sys
import threading
import time

import Milter

VERDICTS = {
    "continue": Milter.CONTINUE, "reject": Milter.REJECT, "tempfail": Milter.TEMPFAIL,
    "accept": Milter.ACCEPT, "discard": Milter.DISCARD, "skip": Milter.SKIP,
}
STAGES = {
    "connect": Milter.M_CONNECT, "helo": Milter.M_HELO, "envfrom": Milter.M_ENVFROM,
    "envrcpt": Milter.M_ENVRCPT, "data": Milter.M_DATA, "eom": Milter.M_EOM,
    "eoh": Milter.M_EOH,
}
PROTOCOLS = {"rcpt_rej": Milter.P_RCPT_REJ, "leadspc": Milter.P_HDR_LEADSPC}


def text(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "backslashreplace")
    if isinstance(value, (list, tuple)):
        return [text(v) for v in value]
    return value


def make_filter(scenario, log):
    lock = threading.Lock()

    def record(milter, callback, *args):
        macros = {}
        for name in scenario.get("macros", []):
            value = milter.getsymval(name)
            if value is not None:
                macros[name] = text(value)
        with lock:
            log.write(json.dumps({"cb": callback, "args": text(list(args)),
                                  "macros": macros, "conn": id(milter)}) + "\n")
            log.flush()

    def verdict(milter, callback):
        reply = scenario.get("setreply", {}).get(callback)
        if reply:
            milter.setreply(*reply)
        return VERDICTS[scenario.get("verdicts", {}).get(callback, "continue")]

    class ScriptedFilter(Milter.Base):
        def negotiate(self, opts):
            result = Milter.Base.negotiate(self, opts)
            for stage, names in scenario.get("symlist", {}).items():
                # setsymlist() of this python3-milter hands bytes to a
                # context call that takes str: call the context directly.
                self._ctx.setsymlist(STAGES[stage], names)
            return result

        def connect(self, hostname, family, hostaddr):
            record(self, "connect", hostname, family, list(hostaddr) if hostaddr else None)
            return verdict(self, "connect")

        def hello(self, heloname):
            record(self, "hello", heloname)
            return verdict(self, "hello")

        def envfrom(self, sender, *params):
            record(self, "envfrom", sender, *params)
            return verdict(self, "envfrom")

        def envrcpt(self, rcpt, *params):
            record(self, "envrcpt", rcpt, *params)
            return verdict(self, "envrcpt")

        def data(self):
            record(self, "data")
            return verdict(self, "data")

        def header(self, field, value):
            record(self, "header", field, value)
            return verdict(self, "header")

        def eoh(self):
            record(self, "eoh")
            return verdict(self, "eoh")

        def body(self, chunk):
            record(self, "body", chunk)
            return verdict(self, "body")

        def unknown(self, cmd):
            record(self, "unknown", cmd)
            return verdict(self, "unknown")

        def eom(self):
            record(self, "eom")
            if scenario.get("progress"):
                self.progress()
            if "quarantine" in scenario:
                self.quarantine(scenario["quarantine"])
            for edit in scenario.get("edits", []):
                if scenario.get("pace"):
                    time.sleep(scenario["pace"])
                request, args = edit[0], edit[1:]
                if request == "replacebody":
                    args = [args[0].encode()]
                getattr(self, request)(*args)
            return verdict(self, "eom")

        def abort(self):
            record(self, "abort")
            return Milter.CONTINUE

        def close(self):
            record(self, "close")
            return Milter.CONTINUE

    for callback in scenario.get("noreply", []):
        setattr(ScriptedFilter, callback, Milter.noreply(getattr(ScriptedFilter, callback)))
    for callback in scenario.get("nocallback", []):
        setattr(ScriptedFilter, callback, Milter.nocallback(getattr(ScriptedFilter, callback)))
    mask = 0
    for name in scenario.get("protocols", []):
        mask |= PROTOCOLS[name]
    if mask:
        ScriptedFilter = Milter.enable_protocols(ScriptedFilter, mask)
    return ScriptedFilter


def main():
    socket_path, scenario_path, log_path = sys.argv[1:4]
    with open(scenario_path) as f:
        scenario = json.load(f)
    log = open(log_path, "a")
    klass = make_filter(scenario, log)
    Milter.factory = klass
    Milter.set_flags(Milter.ALL_ACTIONS if hasattr(Milter, "ALL_ACTIONS") else 0x1ff)
    connection = socket_path if ":" in socket_path else "unix:" + socket_path
    Milter.runmilter("scripted", connection, 60)


if __name__ == "__main__":
    main()
