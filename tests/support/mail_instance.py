"""A private instance of the mail system for the system tests.

MailInstance builds a temporary tree with the owners and modes that the
programs check, runs a real master on it and captures what the master and
its services log:

    root/            0755 root
      config/        0755 root: main.cf, master.cf (0644)
      queue/         0755 root
        pid/         0755 root
        private/     0700 mail owner
        public/      0710 mail owner, group setgid_group
      data/          0700 mail owner
      daemon/        0755 root: a symbolic link to every built program and
                     to the test services (master_child, tests/tools)
      log.sock       the datagram socket that receives syslog records

The master runs in a session of its own, inside a private mount namespace
where log.sock is mounted over /dev/log, so each test reads exactly its own
log lines. Without mount namespaces (not root, no unshare(1)) the master
runs without log capture, and checks that need the log skip and say why.

Typical use:

    inst = MailInstance(self, master_cf="pickup fifo n - n 1 1 pickupd\\n")
    inst.start()
    inst.wait_for_log("daemon started")
    ...
    inst.stop()         # also done by the test's clean-up

main_cf is a dict of parameter overrides (a value of None removes a
default line); extra_main_cf is appended verbatim; hosts, when given, is
the /etc/hosts that the master sees (bind_file() replaces any other file,
such as /etc/resolv.conf); with private_network() the master gets a network
namespace of its own with only the loopback up (network_namespace() names
it, for peers and clients that enter it). Later issues add their
programs to master.cf and reuse the rest.
"""

import grp
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from system_accounts import accounts_exist

BUILD = os.environ.get("VANTREL_BUILD_DIR", "build")
BIN_DIR = os.path.join(BUILD, "bin")
TOOLS_DIR = os.path.join(BUILD, "tools")
# Test programs that the master can run as services (tests/tools).
SERVICE_TOOLS = ("master_child", "single_echo", "multi_echo", "trigger_recorder", "event_echo",
                 "test_agent")
MAIL_OWNER = "vantrel"
SETGID_GROUP = "dropq"

# A master can never outlive its test by more than this (its -e option).
DEFAULT_EXIT_TIME = 300


def require_root(test):
    if os.geteuid() != 0:
        test.skipTest("needs root")


def require_accounts(test):
    if not accounts_exist():
        test.skipTest("accounts missing: run .ci/create-users")


def namespace_problem():
    """None when a private mount namespace can be made, else why not."""
    if os.geteuid() != 0:
        return "log capture needs root for a private mount namespace"
    if shutil.which("unshare") is None:
        return "log capture needs unshare(1) from util-linux"
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return "no private mount namespace: " + r.stderr.strip()
    return None


_NS_PROBLEM = None
_NS_PROBED = False


def cached_namespace_problem():
    global _NS_PROBLEM, _NS_PROBED
    if not _NS_PROBED:
        _NS_PROBLEM = namespace_problem()
        _NS_PROBED = True
    return _NS_PROBLEM


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_listeners(address="127.0.0.1"):
    """{port: (backlog, socket inode)} of the TCP listeners on address, as
    ss(8) shows them (the backlog is its Send-Q column)."""
    out = subprocess.run(["ss", "-ltnHe"], capture_output=True, text=True, check=True).stdout
    result = {}
    for line in out.splitlines():
        fields = line.split()
        host, _, port = fields[3].rpartition(":")
        m = re.search(r"\bino:(\d+)", line)
        if host == address:
            result[int(port)] = (int(fields[2]), int(m.group(1)) if m else None)
    return result


def wait_until(predicate, timeout=10, what="condition"):
    """The first true value of predicate(), polled until timeout seconds
    have passed (then AssertionError)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def clean_environment():
    """The test's environment without the mail system's own variables."""
    return {k: v for k, v in os.environ.items() if not k.startswith("MAIL_")}


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name (which may hold
    blanks): state, parent, process group, session, ...; None when the
    process is gone."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    # A process reaped between the open and the read leaves an empty text.
    end = stat.rfind(")")
    if end < 0:
        return None
    return stat[end + 2:].split()


def _processes_where(test):
    """Process ids whose stat fields satisfy test."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = proc_stat(entry)
            if fields is not None and test(fields):
                found.append(int(entry))
    return sorted(found)


def session_members(sid):
    """Process ids whose session is sid."""
    return _processes_where(lambda fields: int(fields[3]) == sid)


def children_of(pid):
    """Process ids whose parent is pid, zombies left out."""
    return _processes_where(lambda fields: int(fields[1]) == pid and fields[0] != "Z")


def _is_zombie(pid):
    fields = proc_stat(pid)
    return fields is None or fields[0] == "Z"


class LogCapture:
    """Syslog records sent to a datagram socket, kept as message texts."""

    RECORD = re.compile(r"^<\d+>(?:\w{3} [ \d]\d \d\d:\d\d:\d\d )?([^:\[]+)(?:\[(\d+)\])?: (.*)$",
                        re.S)

    def __init__(self, path):
        self.path = path
        self.records = []  # (tag, pid, text)
        self.lock = threading.Condition()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:  # shut down by close()
                return
            text = data.decode("utf-8", "replace").rstrip("\n\0")
            m = self.RECORD.match(text)
            record = (m.group(1), int(m.group(2) or 0), m.group(3)) if m else ("", 0, text)
            with self.lock:
                self.records.append(record)
                self.lock.notify_all()

    def texts(self):
        with self.lock:
            return [r[2] for r in self.records]

    def wait_for(self, pattern, timeout=10, count=1, start=0):
        """The texts (from index start) that contain pattern (a string, or
        a compiled regular expression), once at least count of them have
        arrived; raises AssertionError after timeout seconds."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                found = [r[2] for r in self.records[start:] if _matches(pattern, r[2])]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no log line %r in %d s; got:\n%s" % (
                        pattern, timeout, "\n".join(r[2] for r in self.records)))
                self.lock.wait(left)

    def close(self):
        # shutdown() ends the blocked recv(); close() alone would not. The
        # thread goes before the descriptor does: a receive it started
        # after the close could take a record from the next socket to get
        # the same descriptor number.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(5)
        self.sock.close()


def _matches(pattern, text):
    if isinstance(pattern, str):
        return pattern in text
    return pattern.search(text) is not None


DEFAULT_MAIN_CF = {
    "inet_protocols": "ipv4",
    "inet_interfaces": "loopback-only",
    # The SMTP server's default recipient check asks tablegate for the
    # system's accounts; an instance that runs tablegate sets None here.
    "local_recipient_maps": "",
}


class MailInstance:
    """A temporary tree and the master that runs on it (see module text)."""

    def __init__(self, test, main_cf=None, master_cf="", extra_main_cf="", hosts=None):
        require_root(test)
        require_accounts(test)
        self.test = test
        self.owner = pwd.getpwnam(MAIL_OWNER)
        self.setgid_gid = grp.getgrnam(SETGID_GROUP).gr_gid
        self.root = tempfile.mkdtemp(prefix="vantrel-inst-")
        test.addCleanup(self.destroy)
        self.config_dir = os.path.join(self.root, "config")
        self.queue_dir = os.path.join(self.root, "queue")
        self.data_dir = os.path.join(self.root, "data")
        self.daemon_dir = os.path.join(self.root, "daemon")
        self.master_bin = os.path.join(self.daemon_dir, "master")
        self.proc = None
        self.log = None
        self.log_problem = cached_namespace_problem()
        self._make_tree()
        self.main_cf = dict(DEFAULT_MAIN_CF)
        self.main_cf.update(main_cf or {})
        self.extra_main_cf = extra_main_cf
        self.write_main_cf()
        self.write_master_cf(master_cf)
        self.binds = []
        self.own_network = False
        if hosts is not None:
            self.set_hosts(hosts)

    # ---- The tree ----

    def _make_tree(self):
        uid, gid = self.owner.pw_uid, self.owner.pw_gid
        os.chmod(self.root, 0o755)
        for path, owner, group, mode in [
                (self.config_dir, 0, 0, 0o755),
                (self.queue_dir, 0, 0, 0o755),
                (os.path.join(self.queue_dir, "pid"), 0, 0, 0o755),
                (os.path.join(self.queue_dir, "private"), uid, gid, 0o700),
                (os.path.join(self.queue_dir, "public"), uid, self.setgid_gid, 0o710),
                (self.data_dir, uid, gid, 0o700),
                (self.daemon_dir, 0, 0, 0o755)]:
            os.makedirs(path, exist_ok=True)
            os.chown(path, owner, group)
            os.chmod(path, mode)
        bin_dir = os.path.abspath(BIN_DIR)
        for name in os.listdir(bin_dir):
            os.symlink(os.path.join(bin_dir, name), os.path.join(self.daemon_dir, name))
        for name in SERVICE_TOOLS:
            tool = os.path.abspath(os.path.join(TOOLS_DIR, name))
            if os.path.exists(tool):
                os.symlink(tool, os.path.join(self.daemon_dir, name))

    def path(self, *parts):
        """A path below the queue directory."""
        return os.path.join(self.queue_dir, *parts)

    def _write_config(self, name, text):
        path = os.path.join(self.config_dir, name)
        # Written aside and renamed in: a process starting meanwhile reads
        # the old file or the new one, never half of one.
        aside = path + ".new"
        with open(aside, "w") as f:
            f.write(text)
        os.chmod(aside, 0o644)
        # Table readers re-read a file written within the last second
        # until it has settled; date it back to keep the tests quick.
        past = time.time() - 10
        os.utime(aside, (past, past))
        os.rename(aside, path)

    def main_cf_text(self):
        settings = {"queue_directory": self.queue_dir,
                    "data_directory": self.data_dir,
                    "daemon_directory": self.daemon_dir,
                    "command_directory": self.daemon_dir}
        settings.update(self.main_cf)
        lines = ["%s = %s" % (k, v) for k, v in settings.items() if v is not None]
        return "\n".join(lines) + "\n" + self.extra_main_cf

    def write_main_cf(self, **overrides):
        """Rewrites main.cf, with overrides applied to the settings."""
        self.main_cf.update(overrides)
        self._write_config("main.cf", self.main_cf_text())

    def write_master_cf(self, text):
        self.master_cf = text
        self._write_config("master.cf", text)

    def set_hosts(self, text):
        """The master's /etc/hosts (in its mount namespace; needs the log
        capture's namespace): written in place, so a running master sees
        the change at its next lookup."""
        self.bind_file("/etc/hosts", text)

    def bind_file(self, target, text):
        """Mounts a file holding text over target in the master's mount
        namespace (needs the log capture's namespace); the file is written
        in place, so a running master sees a change at its next read."""
        if self.log_problem is not None:
            self.test.skipTest(self.log_problem)
        path = os.path.join(self.root, os.path.basename(target))
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        if (path, target) not in self.binds:
            self.binds.append((path, target))

    def trust_config_dir(self):
        """Makes set-id programs run through the namespace wrapper accept
        this tree's configuration directory: the built-in configuration
        directory gets a main.cf that lists it in
        alternate_config_directories (see mount_default_config()). Skips
        the test without namespaces."""
        self.mount_default_config("alternate_config_directories = %s\n" % self.config_dir,
                                  "trusted-config")

    def mount_default_config(self, main_cf_text, name="default-config"):
        """Makes main_cf_text the main.cf of the built-in configuration
        directory for what runs through the namespace wrapper: a directory
        (name, below the tree) that holds it is mounted over the nearest
        existing parent of the built-in configuration directory in the
        private mount namespace, never changing the host's files. Never over
        that directory itself: other tests make and remove it while they run.
        Returns the built-in directory. Skips the test without namespaces."""
        if self.log_problem is not None:
            self.test.skipTest(self.log_problem)
        default_dir = subprocess.run([os.path.join(TOOLS_DIR, "params_driver"), "-D"],
                                     capture_output=True, text=True, check=True).stdout.strip()
        target = os.path.dirname(default_dir)
        while not os.path.isdir(target):
            target = os.path.dirname(target)
        source = os.path.join(self.root, name)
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
        if (source, target) not in self.binds:
            self.binds.append((source, target))
        return default_dir

    def private_network(self):
        """The master and what it runs get a network namespace of their
        own, with only the loopback interface, up (needs the log capture's
        namespace; call before start())."""
        if self.log_problem is not None:
            self.test.skipTest(self.log_problem)
        self.own_network = True

    def network_namespace(self):
        """The path that names the running master's network namespace."""
        return "/proc/%d/ns/net" % self.proc.pid

    def join_network(self, other):
        """The master and what it runs share the network namespace of
        other, a running instance with a private network (needs the log
        capture's namespace; call before start())."""
        if self.log_problem is not None:
            self.test.skipTest(self.log_problem)
        self.joined_network = other.network_namespace()

    def local_endpoints(self):
        """Paths of the unix, fifo and pass endpoints that master.cf names."""
        paths = []
        logical = re.sub(r"\n[ \t]+", " ", self.master_cf)
        for line in logical.splitlines():
            fields = line.split()
            if not fields or fields[0].startswith("#") or len(fields) < 3:
                continue
            if fields[1] in ("unix", "fifo", "pass"):
                cls = "public" if fields[2] == "n" else "private"
                paths.append(self.path(cls, fields[0]))
        return paths

    # ---- Running programs ----

    def master_command(self, args):
        return [self.master_bin, "-c", self.config_dir] + list(args)

    def _namespace_wrap(self, argv, user=None):
        """argv run inside a private mount namespace with log.sock mounted
        over /dev/log, as user when given (a name)."""
        if user is not None:
            pw = pwd.getpwnam(user)
            argv = ["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid,
                    "--clear-groups", "--"] + argv
        if self.log is None:
            return argv
        binds = []
        for source, target in self.binds:
            binds += ["--bind", source, target]
        net, loopback = (["--net"], ["--loopback"]) if self.own_network else ([], [])
        joined = getattr(self, "joined_network", None)
        enter = ["nsenter", "--net=" + joined, "--"] if joined else []
        return enter + ["unshare", "--mount", "--propagation", "private"] + net + [
                "--", sys.executable, os.path.abspath(__file__), "--ns-exec", self.log.path
                ] + binds + loopback + ["--"] + argv

    def namespace_command(self, argv, user=None):
        """argv as it would run beside the master: with the log capture
        and the bound files (such as /etc/hosts), as user when given."""
        self._start_log()
        return self._namespace_wrap(list(argv), user)

    def _start_log(self):
        if self.log is None and self.log_problem is None:
            self.log = LogCapture(os.path.join(self.root, "log.sock"))

    def run_master(self, args, user=None, binary=None, timeout=60, env=None):
        """Runs a master to completion (with the log captured when
        possible); returns the CompletedProcess."""
        self._start_log()
        argv = [binary or self.master_bin, "-c", self.config_dir] + list(args)
        return subprocess.run(self._namespace_wrap(argv, user), capture_output=True, text=True,
                              timeout=timeout, env=env or clean_environment(),
                              start_new_session=True)

    def test_running(self):
        """The exit status of master -t."""
        return subprocess.run(self.master_command(["-t"]), env=clean_environment(),
                              capture_output=True, timeout=30).returncode

    def start(self, args=(), exit_time=DEFAULT_EXIT_TIME, wait=True, new_session=True,
              env=None, shell_prelude=None):
        """Starts the master (-e exit_time bounds its life) and, with wait,
        waits until it is ready: master -t reports it running, master.pid
        holds its pid, and the local endpoints exist. With shell_prelude,
        a shell runs those commands and then becomes the master
        (sh -c 'PRELUDE; exec master ...'), which thus inherits whatever
        children the prelude left."""
        self._start_log()
        argv = self.master_command(list(args) + (["-e", str(exit_time)] if exit_time else []))
        if shell_prelude is not None:
            argv = ["/bin/sh", "-c", shell_prelude + '\nexec "$0" "$@"'] + argv
        self.stdout_path = os.path.join(self.root, "master.out")
        with open(self.stdout_path, "w") as out:
            self.proc = subprocess.Popen(self._namespace_wrap(argv), stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT,
                                         env=env or clean_environment(),
                                         start_new_session=new_session)
        if wait:
            self.wait_ready()
        return self.proc

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("master ended with %s before it was ready:\n%s" % (
                    self.proc.returncode, self.log_text()))
            if (self.test_running() == 1 and self.pid_file_pid() == self.proc.pid
                    and all(os.path.exists(p) for p in self.local_endpoints())):
                if self.log is not None:
                    self.log.wait_for("daemon started", timeout=max(1, deadline - time.monotonic()))
                return
            time.sleep(0.1)
        raise AssertionError("master not ready in %d s:\n%s" % (timeout, self.log_text()))

    def pid_file_pid(self):
        try:
            with open(self.path("pid", "master.pid")) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def reload(self):
        """SIGHUP; returns the log index from which the reload's lines come."""
        start = len(self.log.texts()) if self.log else 0
        os.kill(self.proc.pid, signal.SIGHUP)
        return start

    def stop(self, timeout=10):
        """SIGTERM, then SIGKILL to the master's process group when it has
        not ended in time; then ends whatever is left in its session.
        Returns the master's wait status as Popen reports it (a negative
        signal number when a signal ended it)."""
        if self.proc is None:
            return None
        pid = self.proc.pid
        if self.proc.poll() is None:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(10)
        self.leftovers = self._end_session(pid)
        return self.proc.returncode

    def _end_session(self, sid, grace=3):
        """Kills what is left in the session once its processes have had
        grace seconds to end on their own (the master's SIGTERM reaches
        its children as it exits); returns the pids that were left."""
        deadline = time.monotonic() + grace
        while True:
            left = [p for p in session_members(sid) if p != os.getpid() and not _is_zombie(p)]
            if not left or time.monotonic() >= deadline:
                break
            time.sleep(0.02)
        for p in left:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return left

    # ---- Logs ----

    def require_log(self):
        if self.log_problem is not None:
            self.test.skipTest(self.log_problem)
        self._start_log()

    def log_texts(self):
        return self.log.texts() if self.log else []

    def log_text(self):
        return "\n".join(self.log_texts())

    def wait_for_log(self, pattern, timeout=10, count=1, start=0):
        self.require_log()
        return self.log.wait_for(pattern, timeout, count, start)

    def destroy(self):
        if self.proc is not None and self.proc.poll() is None:
            self.stop()
        if self.log is not None:
            self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


# ---- Inside the private mount namespace ----

def _mount(*args):
    subprocess.run(["mount"] + list(args), check=True)


def _give_dev_a_log_entry():
    """Makes /dev/log exist in this namespace: a tmpfs over /dev that holds
    the original entries (bind-mounted) and an empty /dev/log."""
    saved = tempfile.mkdtemp(prefix="vantrel-dev-")
    _mount("--rbind", "/dev", saved)
    _mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev")
    for name in os.listdir(saved):
        src, dst = os.path.join(saved, name), os.path.join("/dev", name)
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)
        elif os.path.isdir(src):
            os.mkdir(dst)
            _mount("--rbind", src, dst)
        else:
            open(dst, "w").close()
            _mount("--bind", src, dst)
    open("/dev/log", "w").close()
    subprocess.run(["umount", "-l", saved], check=True)
    os.rmdir(saved)


def _ns_exec(argv):
    """--ns-exec SOCKET [--bind SOURCE TARGET]... [--loopback] -- PROGRAM
    ARGS: mounts SOCKET over /dev/log and each SOURCE over its TARGET in
    this (private) namespace, with --loopback brings up the loopback of a
    new network namespace, then executes PROGRAM."""
    sock, argv = argv[0], argv[1:]
    binds = []
    while argv[0] == "--bind":
        binds.append((argv[1], argv[2]))
        argv = argv[3:]
    loopback = argv[0] == "--loopback"
    rest = argv[2:] if loopback else argv[1:]
    if not os.path.lexists("/dev/log"):
        _give_dev_a_log_entry()
    _mount("--bind", sock, "/dev/log")
    for source, target in binds:
        _mount("--bind", source, target)
    if loopback:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.execvp(rest[0], rest)


if __name__ == "__main__" and len(sys.argv) > 2 and sys.argv[1] == "--ns-exec":
    _ns_exec(sys.argv[2:])
