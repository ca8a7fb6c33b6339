"""The queue manager under the harness's master, on a mini instance: queue
files made by the real cleanup service (MiniInstance.submit), addresses
resolved by the real rewriting service, wake-up requests, and the
message-flow pipe that the master hands the queue manager.

A test can fill the queues before the queue manager runs
(start(schedd=False), submit, then start_schedd()), so that files wait
in "incoming" or "deferred" with the modes and time stamps it chooses.

Two devices remain for what the real services cannot make:
- tests/tools/queue_file_writer writes hand-made queue files (records the
  cleanup service refuses, damaged files);
- a scripted resolving service on the private "rewrite" endpoint,
  optionally slowed down so that a scan lasts long enough for requests
  to arrive during it (resolver_delay). It routes by domain:
  "local.test" or no domain -> "local" (local class), "filtered.test" ->
  "slow", anything else -> "smtp" with the domain as next hop; its
  rewrite request appends "@local.test" to an address without a domain.

With the real rewriting service, the transport table sends
"filtered.test" to the transport "slow"; MYHOSTNAME is the local domain.

Delivery agents: by default every transport the resolvers name (and
"retry" and "error") has a silent agent on its private endpoint that
accepts connections and never says it is ready, so that admitted files
stay in "active"; agents=() leaves the endpoints to the test."""

import fcntl
import os
import pwd
import socket
import struct
import subprocess
import termios
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from attr_peer import encode_attrs, listen_unix
from mail_instance import TOOLS_DIR, MAIL_OWNER, children_of
from mini_instance import MYHOSTNAME, MiniInstance

RESOLVE_CLASS_LOCAL = 0x100
RESOLVE_CLASS_DEFAULT = 0x1000


class ResolverPeer:
    def __init__(self, path, delay=0.0):
        self.path = path
        self.delay = delay
        self.sock = listen_unix(path, 8, lambda conn: threading.Thread(
            target=self._serve, args=(conn,), daemon=True).start())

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
                    conn.sendall(encode_attrs(("flags", 0), ("address", addr)))
                else:
                    if self.delay:
                        time.sleep(self.delay)
                    t, n, r, f = self.resolve(req.get("address", ""))
                    conn.sendall(encode_attrs(("flags", 0), ("transport", t), ("nexthop", n),
                                              ("recipient", r), ("flags", f)))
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


def resolver_peer(delay=0.0):
    """A MiniInstance peer plug-in: the scripted resolver on the private
    "rewrite" endpoint."""
    return lambda inst: ResolverPeer(inst.path("private", "rewrite"), delay)


def send_trigger(inst, letters):
    """Sends wake-up letters ("I", "F", ...) to the instance's schedd."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(inst.path("public", "schedd"))
        s.sendall(letters.encode())
    finally:
        s.close()


def write_queue_files(inst, queue, ids, lines, mode=0o700, mtime=0):
    """Hand-made queue files (one id or a list) through queue_file_writer,
    owned by the mail owner; mtime is seconds ahead of now. Each file
    appears complete: a running queue manager may take it at once."""
    if isinstance(ids, str):
        ids = [ids]
    argv = [os.path.join(TOOLS_DIR, "queue_file_writer"), "-m", "%o" % mode]
    if mtime:
        argv += ["-t", str(mtime)]
    env = dict(os.environ, MAIL_CONFIG=inst.config_dir)
    subprocess.run(argv + [queue] + list(ids), input="\n".join(lines) + "\n", text=True,
                   check=True, env=env)


# The transports the resolvers and the queue manager itself use.
SILENT_TRANSPORTS = ("local", "smtp", "slow", "filter", "retry", "error")


class SilentAgent:
    """Accepts delivery agent connections on a private endpoint and holds
    them open without a word."""

    def __init__(self, path):
        self.conns = []
        self.sock = listen_unix(path, 64, self.conns.append)

    def close(self):
        self.sock.close()
        for conn in self.conns:
            conn.close()


def silent_agent(transport):
    """A MiniInstance peer plug-in: a silent agent on private/<transport>."""
    return lambda inst: SilentAgent(inst.path("private", transport))


def envelope(sender="sender@example.test", rcpts=(), extra=(), flags=0, content="hello",
             arrival=1700000000):
    """Record lines of a complete queue file that arrived at the time
    arrival (seconds since the epoch)."""
    lines = ["Cauto %d" % flags, "T%d 0" % arrival, "c%d" % arrival, "S" + sender]
    lines += list(extra)
    for r in rcpts:
        lines.append(r if r[:1] in ("R", "D", "/", "O", "o", "n") else "R" + r)
    lines += ["M", "NSubject: test", "N", "N" + content, "X", "E"]
    return lines


class ScheddInstance:
    """A master running cleanup, rewrited (or the scripted resolver) and
    schedd (verbose when asked) on a private tree."""

    TRANSPORT_TABLE = "filtered.test slow:\n"

    def __init__(self, test, main_cf=None, verbose=False, resolver_delay=None, cleanup_args="",
                 agents=SILENT_TRANSPORTS):
        self.test = test
        self.verbose = verbose
        self.scripted = resolver_delay is not None
        self.cleanup_args = cleanup_args
        settings = {"hash_queue_names": "flush"}
        settings.update(main_cf or {})
        peers = {"agent " + name: silent_agent(name) for name in agents}
        if self.scripted:
            peers["resolver"] = resolver_peer(resolver_delay)
        self.inst = MiniInstance(test, services=(), main_cf=settings,
                                 master_cf=self.master_cf(False), peers=peers)
        self.resolver = self.inst.peers.get("resolver")
        self.inst._write_config("transport", self.TRANSPORT_TABLE)
        if "transport_maps" not in settings:
            self.inst.write_main_cf(
                transport_maps="texthash:" + os.path.join(self.inst.config_dir, "transport"))
        self.owner = pwd.getpwnam(MAIL_OWNER)

    def master_cf(self, with_schedd):
        text = "cleanup unix n - n - 0 cleanup%s\n" % (
            " " + self.cleanup_args if self.cleanup_args else "")
        if not self.scripted:
            text += "rewrite unix - - n - - rewrited\n"
        if with_schedd:
            text += "schedd unix n - n 300 1 schedd%s\n" % (" -v" if self.verbose else "")
        return text

    def start(self, schedd=True):
        """Starts the master; without schedd, start_schedd() adds it later."""
        self.inst.write_master_cf(self.master_cf(schedd))
        self.inst.start()
        if schedd:
            self.wait_for_schedd()

    def start_schedd(self):
        self.inst.write_master_cf(self.master_cf(True))
        self.inst.reload()
        self.wait_for_schedd()

    def wait_for_schedd(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.pid():
                return
            time.sleep(0.05)
        raise AssertionError("schedd did not start:\n" + self.inst.log_text())

    # ---- Queue files ----

    def submit(self, rcpts, sender="sender@example.test", envelope=(), content="hello"):
        """One message through the cleanup service; its queue id. A
        recipient that starts with a record letter and a blank ("O x")
        is sent as that record."""
        lines = ["T %d 0" % int(time.time())] + list(envelope) + ["S " + sender]
        for r in rcpts:
            lines.append(r if r[1:2] == " " and r[:1] in "RO" or r == "R" else "R " + r)
        lines += ["M", "N Subject: test", "N", "N " + content, "X", "E"]
        answer = self.inst.submit(lines)
        if answer.status != 0 or not answer.queue_id:
            raise AssertionError("cleanup refused the message: %r" % answer)
        return answer.queue_id

    def submit_many(self, rcpt_lists, **kwargs):
        """submit() for each recipient list, a few at a time; the ids in
        the order of the lists."""
        with ThreadPoolExecutor(6) as pool:
            return list(pool.map(lambda r: self.submit(r, **kwargs), rcpt_lists))

    def move(self, queue_id, source, destination, ahead=None):
        """Moves a file between queues (while schedd does not run), with
        its time stamps set ahead seconds from now when asked."""
        path = self.inst.path(source, queue_id)
        if ahead is not None:
            when = time.time() + ahead
            os.utime(path, (when, when))
        os.rename(path, self.inst.path(destination, queue_id))

    def record_offset(self, queue, queue_id, rtype, data):
        """The offset of the first record of that type and data."""
        for offset, t, _, d in self.inst.dump(queue, queue_id):
            if t == rtype and d == data:
                return offset
        raise AssertionError("no record %s %s in %s/%s" % (rtype, data, queue, queue_id))

    def mark_done(self, queue, queue_id, address):
        """Marks a recipient done in place, as a delivery agent does."""
        offset = self.record_offset(queue, queue_id, "R", address)
        with open(self.inst.path(queue, queue_id), "r+b") as f:
            f.seek(offset)
            f.write(b"D")

    def write(self, queue, ids, lines, mode=0o700, mtime=0):
        """Hand-made files through queue_file_writer."""
        write_queue_files(self.inst, queue, ids, lines, mode, mtime)

    # ---- The running queue manager ----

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

    def flow_pipe(self, fd, flags):
        """A descriptor of the master's message-flow pipe, reached through
        schedd's descriptor fd (3 reads, 4 writes)."""
        return os.open("/proc/%d/fd/%d" % (self.pid(), fd), flags | os.O_NONBLOCK)

    def flow_tokens(self):
        """The tokens waiting in the message-flow pipe."""
        fd = self.flow_pipe(3, os.O_RDONLY)
        try:
            return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
        finally:
            os.close(fd)

    def take_tokens(self):
        """Empties the message-flow pipe; how many tokens it held."""
        fd = self.flow_pipe(3, os.O_RDONLY)
        taken = 0
        try:
            while True:
                try:
                    chunk = os.read(fd, 4096)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                taken += len(chunk)
        finally:
            os.close(fd)
        return taken

    def put_tokens(self, count):
        fd = self.flow_pipe(4, os.O_WRONLY)
        try:
            os.write(fd, b"\0" * count)
        finally:
            os.close(fd)
