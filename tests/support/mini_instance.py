"""A mini instance: a MailInstance that runs only the services a test
names, with the queue directories they write, a reader on the queue
manager's wake-up FIFO (public/schedd), and the test tools to talk to
them.

    inst = MiniInstance(self, services=("cleanup", "rewrited"),
                        main_cf={"delay_warning_time": "4h"})
    inst.start()
    answer = inst.submit(["T 1700000000 0", "S alice", "R bob", "M",
                          "N Subject: hi", "N", "N body", "X", "E"])
    answer.status, answer.queue_id, answer.reason
    inst.dump("incoming", answer.queue_id)   # [(offset, type, length, data)]
    inst.wakeups()                           # b"W..." read from public/schedd

Scripted peers and test agents plug in:

    inst = MiniInstance(self, services=("cleanup", "rewrited", "schedd"),
                        agents=("smtp", ("retry", "-", "mode=retry")),
                        peers={"notify": NotifyPeer})
    inst.peers["notify"].of("defer"); inst.ledger.lines("rcpt")

agents: transports served by the test delivery agent (tests/tools/
test_agent), each a name or (name, process_limit, args); their ledger
is inst.ledger. peers: name -> factory(inst) of a scripted peer (the
notification peer, the scripted resolver, silent agents, ...), made
before the instance starts and closed after the test; a peer with a
started() method has it called once the instance runs.

Services:
  cleanup   the cleanup service on public/cleanup (process limit 0).
  rewrited  the rewriting service on private/rewrite.
  schedd    the queue manager on public/schedd (then no FIFO reader): the
            program queue_manager= names ("schedd" or "oschedd"), by
            default $VANTREL_QUEUE_MANAGER or schedd, under the service
            name schedd either way.
  local     the local delivery agent on private/local.
  bounce    the notification service under bounce, defer and trace.
  anvil     the connection counting service on private/anvil.
  connkeep  the connection cache service on private/connkeep.
  pickup    the pickup service on public/pickup (then no FIFO reader there).

The maildrop queue belongs to the mail owner and setgid_group (1730), and
the command directory's dropq and queuectl are set-gid copies (root,
setgid_group, 2755),
so that local users post as they do on a real system: run_as() runs a
command as a user through the namespace wrapper, with the tree's
configuration trusted by set-id programs.
"""

import os
import shutil
import stat
import subprocess
import threading

from agent_ledger import AgentLedger, agent_line
from mail_instance import (MAIL_OWNER, TOOLS_DIR, MailInstance, clean_environment,
                           session_members)
import queue_file
from queue_file import parse_dump

# The directories below the queue directory that the services write.
QUEUE_DIRS = ("incoming", "active", "deferred", "hold", "corrupt", "maildrop", "saved",
              "bounce", "defer", "trace", "flush")

MYHOSTNAME = "mail.example.test"

# The commands installed set-group-id to setgid_group.
SETGID_COMMANDS = ("dropq", "queuectl")

SERVICE_LINES = {
    "cleanup": "cleanup unix n - n - 0 cleanup\n",
    "rewrited": "rewrite unix - - n - - rewrited\n",
    "schedd": "schedd unix n - n 300 1 schedd\n",
    "local": "local unix - n n - - local\n",
    "pickup": "pickup fifo n - n 60 1 pickup\n",
    "bounce": "".join("%s unix - - n - 0 bounce\n" % name
                      for name in ("bounce", "defer", "trace")),
    "anvil": "anvil unix - - n - 1 anvil\n",
    "connkeep": "connkeep unix - - n - 1 connkeep\n",
    "tablegate": "tablegate unix - - n - - tablegate\n",
    "verify": "verify unix - - n - 1 verify\n",
    "flush": "flush unix n - n - 0 flush\n",
}


class Answer:
    """The answer of the cleanup service to one message."""

    def __init__(self, output, returncode, stderr):
        self.fields = {}
        for line in output.splitlines():
            name, sep, value = line.partition("=")
            if sep:
                self.fields[name] = value
        self.queue_id = self.fields.get("queue_id")
        self.status = int(self.fields["status"]) if "status" in self.fields else None
        self.reason = self.fields.get("reason")
        self.returncode = returncode
        self.stderr = stderr

    def __repr__(self):
        return "Answer(%r, rc=%d, stderr=%r)" % (self.fields, self.returncode, self.stderr)


class FifoReader:
    """Collects the bytes written into a FIFO (the queue manager's
    wake-up endpoint) while no queue manager runs."""

    def __init__(self, path, uid, gid):
        self.path = path
        os.mkfifo(path, 0o622)
        os.chown(path, uid, gid)
        os.chmod(path, 0o622)
        # Read and write: the FIFO never sees its last writer go.
        self.fd = os.open(path, os.O_RDWR)
        self.data = bytearray()
        self.lock = threading.Condition()
        self.closing = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                return
            if not chunk or self.closing:
                return
            with self.lock:
                self.data += chunk
                self.lock.notify_all()

    def received(self):
        with self.lock:
            return bytes(self.data)

    def wait_for(self, count, timeout=10):
        """The bytes received once there are at least count of them."""
        with self.lock:
            self.lock.wait_for(lambda: len(self.data) >= count, timeout)
            return bytes(self.data)

    def close(self):
        # The thread must be gone before the descriptor is: a read that it
        # made after the close could land on the next FIFO to get the same
        # number and take that reader's bytes. A byte of our own wakes it.
        if self.fd is None:
            return
        self.closing = True
        os.write(self.fd, b"\0")
        self.thread.join(10)
        if not self.thread.is_alive():
            os.close(self.fd)
        self.fd = None


class MiniInstance(MailInstance):
    """A MailInstance with only the named services (see the module text)."""

    def __init__(self, test, services=("cleanup", "rewrited"), main_cf=None, master_cf="",
                 peers=None, agents=(), queue_manager=None, **kwargs):
        settings = {"myhostname": MYHOSTNAME, "mydomain": "example.test",
                    "in_flow_delay": "0"}
        settings.update(main_cf or {})
        self.services = tuple(services)
        self.queue_manager = queue_manager or os.environ.get("VANTREL_QUEUE_MANAGER", "schedd")
        lines = "".join(SERVICE_LINES[name] for name in self.services)
        lines = lines.replace(SERVICE_LINES["schedd"],
                              SERVICE_LINES["schedd"].replace(" schedd\n",
                                                              " %s\n" % self.queue_manager))
        lines += "".join(agent_line(*((a,) if isinstance(a, str) else a)) for a in agents)
        super().__init__(test, main_cf=settings, master_cf=lines + master_cf, **kwargs)
        self._make_queue_dirs()
        self._install_setgid_dropq()
        self.pickup_fifo = None
        if "pickup" not in self.services:
            self.pickup_fifo = FifoReader(self.path("public", "pickup"), self.owner.pw_uid,
                                          self.owner.pw_gid)
            test.addCleanup(self.pickup_fifo.close)
        self.fifo = None
        if "schedd" not in self.services:
            self.fifo = FifoReader(self.path("public", "schedd"), self.owner.pw_uid,
                                   self.owner.pw_gid)
            test.addCleanup(self.fifo.close)
        self.ledger = AgentLedger(self) if agents else None
        self.peers = {}
        for name, make in (peers or {}).items():
            self.peers[name] = make(self)
            test.addCleanup(self.peers[name].close)

    def start(self, *args, **kwargs):
        super().start(*args, **kwargs)
        for peer in self.peers.values():
            if hasattr(peer, "started"):
                peer.started()

    def _make_queue_dirs(self):
        for name in QUEUE_DIRS:
            path = self.path(name)
            os.makedirs(path, exist_ok=True)
            os.chown(path, self.owner.pw_uid, self.owner.pw_gid)
            os.chmod(path, 0o700)
        # Local users create their files here through the set-gid dropq.
        os.chown(self.path("maildrop"), self.owner.pw_uid, self.setgid_gid)
        os.chmod(self.path("maildrop"), 0o1730)

    def _install_setgid_dropq(self):
        for name in SETGID_COMMANDS:
            built = os.path.join(self.daemon_dir, name)
            if not os.path.lexists(built):
                continue
            source = os.path.realpath(built)
            os.unlink(built)
            shutil.copy(source, built)
            os.chown(built, 0, self.setgid_gid)
            os.chmod(built, 0o2755)

    def run_as(self, user, argv, input=None, env=None, timeout=60, **kwargs):
        """Runs argv as user (a name) in the instance's mount namespace,
        where set-id programs trust this tree's configuration; MAIL_CONFIG
        names it. Returns the CompletedProcess (bytes)."""
        self.trust_config_dir()
        self._start_log()
        run_env = dict(env) if env is not None else clean_environment()
        run_env.setdefault("MAIL_CONFIG", self.config_dir)
        return subprocess.run(self._namespace_wrap(argv, user), input=input,
                              capture_output=True, env=run_env, timeout=timeout, **kwargs)

    # ---- Talking to the services ----

    def tool(self, name):
        return os.path.join(TOOLS_DIR, name)

    def submit(self, records, flags=0, send_flags=True, close_after=None, timeout=60):
        """Sends one message (records as cleanup_client text lines) to the
        cleanup service; returns its Answer."""
        argv = [self.tool("cleanup_client"), "-f", str(flags)]
        if not send_flags:
            argv.append("-F")
        if close_after is not None:
            argv += ["-c", str(close_after)]
        argv.append(self.path("public", "cleanup"))
        r = subprocess.run(argv, input="\n".join(records) + "\n", capture_output=True,
                           text=True, timeout=timeout)
        return Answer(r.stdout, r.returncode, r.stderr)

    def queue_file(self, queue, queue_id):
        return self.path(queue, queue_id)

    def dump(self, queue, queue_id, follow=False):
        """The records of a queue file: [(offset, type, length, data)];
        with follow, in reading order (pointers followed, padding skipped)."""
        return queue_file.dump(self.queue_file(queue, queue_id), follow)

    def queue_ids(self, queue):
        """Names of the files in a queue directory (not hashed); a file
        removed while the directory is read is not among them."""
        found = []
        for name in os.listdir(self.path(queue)):
            try:
                if stat.S_ISREG(os.lstat(self.path(queue, name)).st_mode):
                    found.append(name)
            except FileNotFoundError:
                pass
        return sorted(found)

    def service_pids(self, program):
        """Processes of the instance (its master's session) that run the
        named program."""
        found = []
        for pid in session_members(self.proc.pid):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    argv0 = f.read().split(b"\0")[0]
            except OSError:
                continue
            if os.path.basename(argv0).decode() == program:
                found.append(pid)
        return found

    def wakeups(self):
        """The bytes written to public/schedd so far."""
        return self.fifo.received()


__all__ = ["MiniInstance", "Answer", "parse_dump", "MYHOSTNAME", "MAIL_OWNER"]
