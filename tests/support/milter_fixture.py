"""Mail filter peers for the tests, each on a unix socket in the test's
own directory:

- MilterFilter: a real filter on Debian's python3-milter (milter_filter.py
  run by /usr/bin/python3), scripted per test by a scenario dict, whose
  callbacks are read back with callbacks();
- RawMilterPeer: a plain-Python peer that speaks the packet layer itself,
  for what that library never sends (bad lengths, early EOF, odd
  versions); a handler function scripts each connection.

Both are context managers; leaving the block stops the peer."""

import json
import os
import socket
import struct
import subprocess
import threading
import time

FILTER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "milter_filter.py")
SYSTEM_PYTHON = "/usr/bin/python3"
START_TIMEOUT = 10.0


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise TimeoutError("timed out waiting for " + what)


class MilterFilter:
    """With inet_port, the filter listens on 127.0.0.1 at that port
    instead of a unix socket."""

    def __init__(self, directory, scenario=None, name="filter", inet_port=None):
        self.socket_path = os.path.join(directory, name + ".sock")
        self.inet_port = inet_port
        self.scenario_path = os.path.join(directory, name + ".json")
        self.log_path = os.path.join(directory, name + ".log")
        self.err_path = os.path.join(directory, name + ".err")
        with open(self.scenario_path, "w") as f:
            json.dump(scenario or {}, f)
        open(self.log_path, "w").close()
        self.proc = None

    @property
    def endpoint(self):
        if self.inet_port:
            return "inet:127.0.0.1:%d" % self.inet_port
        return "unix:" + self.socket_path

    def __enter__(self):
        self.err = open(self.err_path, "w")
        listen = "inet:%d@127.0.0.1" % self.inet_port if self.inet_port else self.socket_path
        self.proc = subprocess.Popen(
            [SYSTEM_PYTHON, FILTER_SCRIPT, listen, self.scenario_path, self.log_path],
            stdout=self.err, stderr=self.err)
        wait_for(self._listening, START_TIMEOUT, "the filter socket " + self.socket_path)
        return self

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError("filter exited: " + open(self.err_path).read())
        if self.inet_port:
            probe, address = socket.socket(), ("127.0.0.1", self.inet_port)
        elif not os.path.exists(self.socket_path):
            return False
        else:
            probe, address = socket.socket(socket.AF_UNIX), self.socket_path
        try:
            probe.connect(address)
            return True
        except OSError:
            return False
        finally:
            probe.close()

    def __exit__(self, *exc):
        # The filter library lingers seconds after SIGTERM; every callback
        # is on disk already, so nothing is lost by SIGKILL.
        self.proc.kill()
        self.proc.wait()
        self.err.close()

    def callbacks(self, wait_for_cb=None, timeout=10.0):
        """Every logged callback (dicts with cb, args, macros); with
        wait_for_cb, waits (bounded) until that callback was logged."""
        def read():
            with open(self.log_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        if wait_for_cb:
            wait_for(lambda: any(c["cb"] == wait_for_cb for c in read()), timeout,
                     "callback " + wait_for_cb)
        return read()

    def names(self, **kw):
        return [c["cb"] for c in self.callbacks(**kw)]


class RawSession:
    """One connection of the raw peer."""

    def __init__(self, conn):
        self.conn = conn
        self.received = []

    def _read_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.conn.recv(count - len(data))
            if not chunk:
                raise EOFError("peer closed")
            data += chunk
        return data

    def recv(self):
        """(command letter, data) of the next packet."""
        length = struct.unpack("!I", self._read_exact(4))[0]
        body = self._read_exact(length)
        packet = (chr(body[0]), body[1:])
        self.received.append(packet)
        return packet

    def recv_until(self, letters):
        """Packets up to and including the first one whose letter is in letters."""
        while True:
            cmd, data = self.recv()
            if cmd in letters:
                return cmd, data

    def send(self, letter, data=b""):
        body = letter.encode() + data
        self.conn.sendall(struct.pack("!I", len(body)) + body)

    def send_raw(self, data):
        self.conn.sendall(data)

    def negotiate(self, version=6, actions=0x1ff, options=0, extra=b""):
        cmd, data = self.recv()
        assert cmd == "O", cmd
        self.send("O", struct.pack("!III", version, actions, options) + extra)
        return struct.unpack("!III", data[:12])


def u32(value):
    return struct.pack("!I", value)


def strings(*texts):
    return b"".join(t.encode() + b"\0" for t in texts)


class RawMilterPeer:
    """Accepts connections on a unix socket; handler(session) scripts each.
    Commands each session received are in sessions[n].received; a
    handler's exception is kept in errors."""

    def __init__(self, directory, handler, name="raw"):
        self.socket_path = os.path.join(directory, name + ".sock")
        self.handler = handler
        self.sessions = []
        self.errors = []
        self.sock = None
        self.thread = None
        self.stopping = False

    @property
    def endpoint(self):
        return "unix:" + self.socket_path

    def __enter__(self):
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(self.socket_path)
        self.sock.listen(8)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            session = RawSession(conn)
            session.thread = threading.Thread(target=self._run, args=(session,), daemon=True)
            self.sessions.append(session)
            session.thread.start()

    def _run(self, session):
        try:
            self.handler(session)
        except EOFError:
            pass
        except Exception as exc:  # kept for the test to report
            self.errors.append(exc)
        finally:
            try:
                session.conn.close()
            except OSError:
                pass

    def __exit__(self, *exc):
        self.stopping = True
        self.sock.close()
        # A shutdown ends a handler's pending read with end of input; its
        # own thread then closes the connection.
        for session in self.sessions:
            try:
                session.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            session.thread.join(timeout=10)


# ---- Content files and the driver ----

def record(rec_type, data):
    """One queue-file record: type, 7-bit length groups, data."""
    length, prefix = len(data), b""
    while True:
        low, length = length & 0x7f, length >> 7
        prefix += bytes([low | 0x80]) if length else bytes([low])
        if not length:
            return rec_type.encode() + prefix + data


def content_file(path, headers, body_lines, pointer_after=None):
    """A record-layer content file: header and body lines as N records
    (the first header is the receiving service's own), the empty line
    between, and the extracted marker. With pointer_after=n the records
    after the n-th header are reached through a pointer record and
    padding, as queue-file edits leave them."""
    lines = [h.encode() for h in headers] + [b""] + [b.encode() for b in body_lines]
    head = b"".join(record("N", line) for line in lines[:pointer_after or 0])
    tail = b"".join(record("N", line) for line in lines[pointer_after or 0:]) + record("X", b"")
    if pointer_after is None:
        data = head + tail
    else:
        # pointer to the tail, placed after a padding record
        pad = record("w", b"   ")
        filler = record("N", b"never read")
        target = None
        for width in range(1, 12):
            target = len(head) + 2 + width + len(pad) + len(filler)
            if len(str(target)) == width:
                break
        data = head + record("p", str(target).encode()) + pad + filler + tail
    with open(path, "wb") as f:
        f.write(data)
    return path


def driver_path():
    return os.path.join(os.environ.get("VANTREL_BUILD_DIR", "build"), "tools", "milter_driver")


def run_driver(directory, endpoints, script, options=(), timeout=60):
    """Runs the driver over script lines; returns the CompletedProcess."""
    script_path = os.path.join(directory, "script.txt")
    with open(script_path, "w") as f:
        f.write("\n".join(script) + "\n")
    return subprocess.run([driver_path(), *options, " ".join(endpoints), script_path],
                          capture_output=True, text=True, timeout=timeout)
