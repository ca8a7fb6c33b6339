"""Talking to master_child, the test service process (tests/tools), and
looking at what a process holds.

master_child answers each client with one line "pid=P gen=G stress=S
fds=N:target;..." and holds the connection until the client closes it;
Client reads that line as a dict."""

import fcntl
import os
import select
import socket
import struct
import termios


def cmdline(pid):
    """The argument vector of process pid."""
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().decode().split("\0")[:-1]


def fd_targets(pid):
    """{descriptor: what it refers to} of process pid."""
    fd_dir = "/proc/%d/fd" % pid
    result = {}
    for fd in os.listdir(fd_dir):
        try:
            result[int(fd)] = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            pass
    return result


def unix_listener(pid, name):
    """What the descriptor of process pid that listens on the local
    endpoint name (as bound, relative to the queue directory) refers to."""
    held = set(fd_targets(pid).values())
    with open("/proc/net/unix") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            target = "socket:[%s]" % fields[6]
            if len(fields) >= 8 and fields[7] == name and target in held:
                return target
    raise AssertionError("process %d does not listen on %s" % (pid, name))


def parse_answer(line):
    """master_child's line: {"pid": int, "gen": str, "stress": str,
    "fds": {fd: target}}."""
    fields = dict(f.split("=", 1) for f in line.split())
    fds = {}
    for item in fields["fds"].split(";"):
        fd, target = item.split(":", 1)
        fds[int(fd)] = target
    return {"pid": int(fields["pid"]), "gen": fields["gen"], "stress": fields["stress"],
            "fds": fds}


class Client:
    """A connection to a service (a path, or (host, port)); the process
    that serves it stays busy until close(), which the test's clean-up
    does when test is given."""

    def __init__(self, test, address):
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(15)
        self.sock.connect(address)
        self.file = self.sock.makefile("r")
        if test is not None:
            test.addCleanup(self.close)

    def answer(self):
        line = self.file.readline()
        if not line:
            raise AssertionError("the service closed the connection without an answer")
        return parse_answer(line)

    def answered_within(self, seconds):
        """Whether an answer starts to arrive within seconds (it stays to
        be read)."""
        return bool(select.select([self.sock], [], [], seconds)[0])

    def close(self):
        if self.sock.fileno() >= 0:
            self.file.close()
            self.sock.close()


def fifo_bytes(fd):
    """Bytes waiting in a FIFO, without taking them."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
