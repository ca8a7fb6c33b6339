"""A scripted notification service on private/bounce, defer, trace and
verify, until the real one runs in the instance: it keeps each request as
(service, attributes), answers status 0 (or 1 for a service told to
fail), and on an append (nrequest 0) creates the message's log file in the
queue named after the service, as the real service does, so that the queue
manager finds a bounce log to flush.

    peer = NotifyPeer(inst)
    peer.fail("bounce")          # every bounce request answers 1
    peer.of("defer")             # [{name: value}, ...]
"""

import os
import socket
import threading

NOTIFY_REQ_APPEND = "0"
SERVICES = ("bounce", "defer", "trace", "verify")


def read_attrs(conn):
    """One NUL-delimited attribute list: {name: value}, or None at the end
    of the stream."""
    data = b""
    while True:
        fields = data.split(b"\0")
        # name\0value\0 ... \0 : an empty name ends the list.
        for n in range(0, len(fields) - 1, 2):
            if fields[n] == b"":
                return {fields[i].decode(): fields[i + 1].decode() for i in range(0, n, 2)}
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk


class NotifyPeer:
    def __init__(self, inst, services=SERVICES):
        self.inst = inst
        self.reports = []
        self.failing = set()
        self.lock = threading.Condition()
        self.socks = []
        for name in services:
            path = inst.path("private", name)
            if os.path.exists(path):
                os.unlink(path)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.bind(path)
            os.chmod(path, 0o666)
            sock.listen(64)
            self.socks.append(sock)
            threading.Thread(target=self._accept, args=(name, sock), daemon=True).start()

    def _accept(self, name, sock):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(name, conn), daemon=True).start()

    def _serve(self, name, conn):
        with conn:
            try:
                attrs = read_attrs(conn)
                if attrs is None:
                    return
                status = 1 if name in self.failing else 0
                if attrs.get("nrequest") == NOTIFY_REQ_APPEND and status == 0:
                    self._append_log(name, attrs)
                with self.lock:
                    self.reports.append((name, attrs))
                    self.lock.notify_all()
                conn.sendall(b"status\x00%d\x00\x00" % status)
            except OSError:
                return

    def _append_log(self, name, attrs):
        queue_id = attrs.get("queue_id", "")
        if name == "verify" or not queue_id or "/" in queue_id:
            return
        path = self.inst.path(name, queue_id)
        with open(path, "a") as f:
            f.write("recipient=%s\nstatus=%s\nreason=%s\n\n" % (
                attrs.get("recipient", ""), attrs.get("status", ""), attrs.get("reason", "")))
        owner = os.stat(self.inst.path(name))
        os.chown(path, owner.st_uid, owner.st_gid)

    def fail(self, service, failing=True):
        with self.lock:
            if failing:
                self.failing.add(service)
            else:
                self.failing.discard(service)

    def of(self, service):
        with self.lock:
            return [a for s, a in self.reports if s == service]

    def wait_for(self, service, count=1, timeout=20):
        """The requests of a service once there are at least count."""
        with self.lock:
            self.lock.wait_for(lambda: len([1 for s, _ in self.reports if s == service]) >= count,
                               timeout)
            return [a for s, a in self.reports if s == service]

    def close(self):
        for sock in self.socks:
            sock.close()


__all__ = ["NotifyPeer", "read_attrs"]
