"""A real name server for the system tests: dnsmasq on 127.0.0.1 inside a
MailInstance's private network namespace, answering only from the records
that the test gives it (no upstream on any other address).

    dns = DnsPeer(inst, records=["ptr-record=2.0.0.127.in-addr.arpa,a.example",
                                 "host-record=a.example,127.0.0.2"],
                  servfail=["6.0.0.127.in-addr.arpa"])   # before inst.start()
    inst.start()
    dns.start()
    sock = dns.connect(("127.0.0.1", port), source="127.0.0.2")

DnsPeer gives the instance its own network and points its resolver
(/etc/resolv.conf in its mount namespace) at nameserver (127.0.0.1 unless
given), with the resolver options and search list given; run() runs a
command inside that network and mount namespace. records are
dnsmasq configuration lines; names under the domains in local that no
record gives are answered NXDOMAIN (a local of "" covers the names
without a dot). Each name in servfail is answered
SERVFAIL: the server then validates what it forwards against a trust
anchor for the root and forwards every name it cannot answer itself to a
second dnsmasq on 127.0.0.1:5353, whose answers (NXDOMAIN for these
names) no signature confirms, so validation fails. Both servers end with
the test.
"""

import contextlib
import ctypes
import os
import re
import shutil
import socket
import struct
import subprocess
import time

CLONE_NEWNET = 0x40000000
UPSTREAM_PORT = 5353
# The root zone's key-signing key, as published (any anchor would do: no
# answer here is signed).
ROOT_ANCHOR = ("trust-anchor=.,20326,8,2,"
               "E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D")
COMMON = ["listen-address=127.0.0.1", "bind-interfaces", "no-resolv", "no-hosts", "no-poll",
          "user=nobody", "group=nogroup", "pid-file="]

_libc = ctypes.CDLL(None, use_errno=True)


def dns_problem():
    """None when the peer can run here, else why not."""
    if shutil.which("dnsmasq") is None:
        return "needs dnsmasq (Debian package dnsmasq-base)"
    if shutil.which("nsenter") is None:
        return "needs nsenter(1) from util-linux"
    return None


def _setns(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "setns %s: %s" % (path, os.strerror(err)))
    finally:
        os.close(fd)


@contextlib.contextmanager
def network_namespace(path):
    """Runs the block in the network namespace at path (this thread only);
    sockets made there stay in it."""
    home = "/proc/thread-self/ns/net"
    back = os.open(home, os.O_RDONLY)
    try:
        _setns(path)
        try:
            yield
        finally:
            if _libc.setns(back, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "cannot return to the test's network")
    finally:
        os.close(back)


def query_rcode(netns, name, qtype=1, port=53, timeout=2):
    """The response code that the server on 127.0.0.1:port in netns gives
    for name (qtype 1 is A, 12 PTR); None without an answer."""
    packet = struct.pack(">HHHHHH", 0x5654, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        packet += bytes([len(label)]) + label.encode()
    packet += b"\0" + struct.pack(">HH", qtype, 1)
    with network_namespace(netns):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with s:
        s.settimeout(timeout)
        s.sendto(packet, ("127.0.0.1", port))
        try:
            answer = s.recv(512)
        except socket.timeout:
            return None
    return answer[3] & 0x0f


class DnsPeer:

    def __init__(self, inst, records, servfail=(), local=("example",), nameserver="127.0.0.1",
                 options="timeout:2 attempts:1", search=None):
        problem = dns_problem()
        if problem:
            inst.test.skipTest(problem)
        self.inst = inst
        inst.private_network()
        resolv = "nameserver %s\noptions %s\n" % (nameserver, options)
        if search:
            resolv += "search %s\n" % search
        inst.bind_file("/etc/resolv.conf", resolv)
        front = COMMON + list(records) + ["local=/%s/" % d for d in local]
        upstream = COMMON + ["port=%d" % UPSTREAM_PORT]
        # Only answers from the front's general server are validated.
        if servfail:
            front += ["server=127.0.0.1#%d" % UPSTREAM_PORT, "dnssec", ROOT_ANCHOR]
        upstream += ["local=/%s/" % name for name in servfail]
        self.confs = {"dns-upstream": upstream, "dns": front}
        self.procs = []

    def start(self):
        """Starts both servers in the running instance's network and waits
        until they answer."""
        self.netns = self.inst.network_namespace()
        for name, lines in self.confs.items():
            self._run(name, lines)
        for port in (UPSTREAM_PORT, 53):
            self._wait_ready(port)

    def _run(self, name, lines):
        conf = os.path.join(self.inst.root, name + ".conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        log = open(os.path.join(self.inst.root, name + ".log"), "w")
        proc = subprocess.Popen(["nsenter", "--net=" + self.netns, "dnsmasq",
                                 "--conf-file=" + conf, "--keep-in-foreground",
                                 "--log-facility=-", "--log-queries"],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self.procs.append(proc)
        self.inst.test.addCleanup(self._stop, proc)

    def _wait_ready(self, port, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(p.poll() is not None for p in self.procs):
                raise AssertionError("dnsmasq ended: see %s" % self.inst.root)
            if query_rcode(self.netns, "ready.invalid", port=port, timeout=0.2) is not None:
                return
        raise AssertionError("dnsmasq not answering on port %d" % port)

    @staticmethod
    def _stop(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)

    def run(self, argv, timeout=60):
        """Runs argv to completion in the instance's network and mount
        namespaces (so with its resolv.conf); returns the CompletedProcess,
        output as text."""
        pid = self.inst.proc.pid
        return subprocess.run(["nsenter", "--net=" + self.netns, "--mount=/proc/%d/ns/mnt" % pid,
                               "--"] + list(argv), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout)

    def queries(self):
        """The names the front server was asked about so far, as
        "type name" (from its query log)."""
        with open(os.path.join(self.inst.root, "dns.log")) as f:
            return [" ".join(m.groups()) for m in re.finditer(r"query\[(\w+)\] (\S+)", f.read())]

    def connect(self, address, source=None, timeout=20):
        """A TCP socket in the instance's network (IPv6 for an address
        with ":"), from source when given."""
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        with network_namespace(self.netns):
            s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(timeout)
        if source:
            s.bind((source, 0))
        s.connect(address)
        return s
