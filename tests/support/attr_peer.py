"""Scripted peers of the internal services: their NUL-delimited attribute
lists (name NUL value NUL ..., ended by an empty name) and the endpoints
they listen on."""

import os
import socket
import threading


def encode_attrs(*pairs):
    """The list of (name, value) pairs; a value is bytes or anything str()
    turns into text."""
    out = b""
    for name, value in pairs:
        out += name.encode() + b"\0" + (value if isinstance(value, bytes) else str(value).encode()) + b"\0"
    return out + b"\0"


def split_attrs(data):
    """The first complete list in data as {name: value} and the bytes after
    it, or (None, data) while the list is incomplete."""
    fields = data.split(b"\0")
    for n in range(0, len(fields) - 1, 2):
        if fields[n] == b"":
            return ({fields[i].decode(): fields[i + 1].decode() for i in range(0, n, 2)},
                    b"\0".join(fields[n + 1:]))
    return None, data


class AttrReader:
    """Reads one list after another from a connection, keeping what
    arrived beyond the current list for the next."""

    def __init__(self, conn):
        self.conn = conn
        self.data = b""

    def read(self):
        """The next list, or None at end of input."""
        while True:
            attrs, self.data = split_attrs(self.data)
            if attrs is not None:
                return attrs
            chunk = self.conn.recv(4096)
            if not chunk:
                return None
            self.data += chunk


def read_attrs(conn):
    """One list from a connection that sends nothing after it."""
    return AttrReader(conn).read()


def listen_unix(path, backlog, on_accept):
    """A listening socket on path that hands each connection to on_accept
    in a thread of its own; returns the socket."""
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    os.chmod(path, 0o666)
    sock.listen(backlog)

    def accept():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            on_accept(conn)

    threading.Thread(target=accept, daemon=True).start()
    return sock
