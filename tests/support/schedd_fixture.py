"""The queue manager under the harness's master: queue directories, queue
files written by tests/tools/queue_file_writer, wake-up requests, and a
scripted resolving service on the private "rewrite" endpoint (until the
rewriting service runs in the instance), optionally slowed down so that a
scan lasts long enough for requests to arrive during it.

The scripted resolver routes by domain: "local.test" or no domain ->
"local" (local class), "filtered.test" -> "slow", anything else -> "smtp"
with the domain as next hop. The rewrite request appends "@local.test"
to an address without a domain.

Delivery agents: by default every transport the resolver names (and
"retry" and "error") has a silent agent on its private endpoint that
accepts connections and never says it is ready, so that admitted files
stay in "active"; agents=() leaves the endpoints to the test."""

import os
import pwd
import socket
import subprocess
import threading
import time

from mail_instance import MailInstance, TOOLS_DIR, MAIL_OWNER, children_of

QUEUES = ("incoming", "active", "deferred", "corrupt", "defer", "bounce", "trace", "saved",
          "hold", "maildrop", "flush")

RESOLVE_CLASS_LOCAL = 0x100
RESOLVE_CLASS_DEFAULT = 0x1000


def _attrs(pairs):
    out = b""
    for name, value in pairs:
        out += name.encode() + b"\0" + str(value).encode() + b"\0"
    return out + b"\0"


class ResolverPeer:
    def __init__(self, path, delay=0.0):
        self.path = path
        self.delay = delay
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.sock.listen(8)
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def resolve(addr):
        domain = addr.rsplit("@", 1)[1].lower() if "@" in addr else ""
        if domain in ("", "local.test"):
            rcpt = addr if domain or not addr else addr + "@local.test"
            return "local", "local.test", rcpt, RESOLVE_CLASS_LOCAL
        if domain == "filtered.test":
            return "slow", domain, addr, RESOLVE_CLASS_DEFAULT
        return "smtp", domain, addr, RESOLVE_CLASS_DEFAULT

    def _serve(self, conn):
        pending = b""
        try:
            while True:
                while b"\0\0" not in pending and not pending.startswith(b"\0"):
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    pending += chunk
                # One request: name NUL value NUL ... NUL.
                fields = []
                while not pending.startswith(b"\0"):
                    name, value, pending = pending.split(b"\0", 2)
                    fields.append((name.decode(), value.decode()))
                pending = pending[1:]
                req = dict(fields)
                if req.get("request") == "rewrite":
                    addr = req.get("address", "")
                    if addr and "@" not in addr:
                        addr += "@local.test"
                    conn.sendall(_attrs([("flags", 0), ("address", addr)]))
                else:
                    if self.delay:
                        time.sleep(self.delay)
                    t, n, r, f = self.resolve(req.get("address", ""))
                    conn.sendall(_attrs([("flags", 0), ("transport", t), ("nexthop", n),
                                         ("recipient", r), ("flags", f)]))
        except (OSError, ValueError):
            return
        finally:
            conn.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def send_trigger(inst, letters):
    """Sends wake-up letters ("I", "F", ...) to the instance's schedd."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(inst.path("public", "schedd"))
        s.sendall(letters.encode())
    finally:
        s.close()


# The transports the scripted resolver and the queue manager itself use.
SILENT_TRANSPORTS = ("local", "smtp", "slow", "filter", "retry", "error")


class SilentAgent:
    """Accepts delivery agent connections on a private endpoint and holds
    them open without a word."""

    def __init__(self, path):
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.sock.listen(64)
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)

    def close(self):
        self.sock.close()
        for conn in self.conns:
            conn.close()


def envelope(sender="sender@example.test", rcpts=(), extra=(), flags=0, content="hello"):
    """Record lines of a complete queue file."""
    lines = ["Cauto %d" % flags, "T1700000000 0", "c1700000000", "S" + sender]
    lines += list(extra)
    for r in rcpts:
        lines.append(r if r[:1] in ("R", "D", "/", "O", "o", "n") else "R" + r)
    lines += ["M", "NSubject: test", "N", "N" + content, "X", "E"]
    return lines


class ScheddInstance:
    """A master running schedd (verbose when asked) on a private tree."""

    def __init__(self, test, main_cf=None, verbose=False, resolver_delay=0.0,
                 agents=SILENT_TRANSPORTS):
        self.test = test
        master_cf = "schedd unix n - n 300 1 schedd%s\n" % (" -v" if verbose else "")
        settings = {"hash_queue_names": "flush"}
        settings.update(main_cf or {})
        self.inst = MailInstance(test, main_cf=settings, master_cf=master_cf)
        owner = pwd.getpwnam(MAIL_OWNER)
        for q in QUEUES:
            path = self.inst.path(q)
            os.makedirs(path, exist_ok=True)
            os.chown(path, owner.pw_uid, owner.pw_gid)
            os.chmod(path, 0o700)
        self.owner = owner
        self.resolver = ResolverPeer(self.inst.path("private", "rewrite"), resolver_delay)
        test.addCleanup(self.resolver.close)
        for name in agents:
            agent = SilentAgent(self.inst.path("private", name))
            test.addCleanup(agent.close)

    def start(self):
        self.inst.start()

    def write(self, queue, ids, lines, mode=0o700, mtime=0):
        if isinstance(ids, str):
            ids = [ids]
        argv = [os.path.join(TOOLS_DIR, "queue_file_writer"), "-m", "%o" % mode]
        if mtime:
            argv += ["-t", str(mtime)]
        env = dict(os.environ, MAIL_CONFIG=self.inst.config_dir)
        subprocess.run(argv + [queue] + list(ids), input="\n".join(lines) + "\n", text=True,
                       check=True, env=env)
        for i in ids:
            os.chown(self.inst.path(queue, i), self.owner.pw_uid, self.owner.pw_gid)

    def trigger(self, letters):
        send_trigger(self.inst, letters)

    def files(self, queue):
        try:
            return sorted(os.listdir(self.inst.path(queue)))
        except FileNotFoundError:
            return []

    def pid(self):
        for pid in children_of(self.inst.pid_file_pid()):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if f.read().split(b"\0")[0].endswith(b"schedd"):
                        return pid
            except OSError:
                pass
        return None
