"""A scripted notification service: listens on private/bounce, defer, trace
and verify of an instance, answers every request with status 0 (1 for a
service told to fail) and keeps it as (service, attributes), until the
notification service runs in the instance. As the real service does, a
successful append (nrequest 0) creates or extends the message's log in
the queue named after the service, and a successful notice (flush, VERP,
trace) deletes that log, so that the queue manager finds the bounce log
of each batch to flush.

    peer = NotifyPeer(inst)
    ...
    peer.fail("bounce")               # bounce requests answer 1 from now on
    peer.of("defer")                  # [{attribute: value}, ...]
    peer.wait_for("defer", count=2)   # the same, once two have arrived
"""

import os
import socket
import threading
import time

from attr_peer import listen_unix, read_attrs

SERVICES = ("bounce", "defer", "trace", "verify")
NOTIFY_REQ_APPEND = "0"
# The notices after which the service deletes the log: flush, VERP, trace.
NOTIFY_REQ_DELETES_LOG = ("1", "3", "5")


class NotifyPeer:
    """Answers on private/bounce, defer, trace and verify, and keeps each
    request as (service, attributes)."""

    def __init__(self, inst, services=SERVICES):
        self.inst = inst
        self.failing = set()
        self.reports = []
        self.lock = threading.Condition()
        self.socks = []
        for name in services:
            path = inst.path("private", name)
            self.socks.append(listen_unix(path, 64, lambda conn, name=name: threading.Thread(
                target=self._serve, args=(name, conn), daemon=True).start()))

    def _serve(self, name, conn):
        with conn:
            try:
                attrs = read_attrs(conn)
                if attrs is not None:
                    with self.lock:
                        status = 1 if name in self.failing else 0
                    if status == 0 and attrs.get("nrequest") == NOTIFY_REQ_APPEND:
                        self._append_log(name, attrs)
                    elif status == 0 and attrs.get("nrequest") in NOTIFY_REQ_DELETES_LOG:
                        self._remove_log(name, attrs)
                    with self.lock:
                        self.reports.append((name, attrs))
                        self.lock.notify_all()
                    conn.sendall(b"status\x00%d\x00\x00" % status)
            except OSError:
                pass

    def _log_path(self, name, attrs):
        queue_id = attrs.get("queue_id", "")
        if name == "verify" or not queue_id or "/" in queue_id:
            return None
        return self.inst.path(name, queue_id)

    def _remove_log(self, name, attrs):
        """Deletes the log; the request keeps its number of recipients as
        "log_entries"."""
        path = self._log_path(name, attrs)
        if path and os.path.exists(path):
            with open(path) as f:
                attrs["log_entries"] = sum(line.startswith("recipient=") for line in f)
            os.unlink(path)

    def _append_log(self, name, attrs):
        path = self._log_path(name, attrs)
        if path is None:
            return
        with open(path, "a") as f:
            f.write("recipient=%s\nstatus=%s\nreason=%s\n\n" % (
                attrs.get("recipient", ""), attrs.get("status", ""), attrs.get("reason", "")))
        owner = os.stat(self.inst.path(name))
        os.chown(path, owner.st_uid, owner.st_gid)

    def fail(self, service, failing=True):
        """Makes service answer 1 (or 0 again) from now on."""
        with self.lock:
            if failing:
                self.failing.add(service)
            else:
                self.failing.discard(service)

    def of(self, service):
        with self.lock:
            return [a for s, a in self.reports if s == service]

    def wait_for(self, service, count=1, timeout=10):
        """The requests to service once there are at least count of them
        (AssertionError after timeout seconds)."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                found = [a for s, a in self.reports if s == service]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%d of %d %s requests in %d s: %r" % (
                        len(found), count, service, timeout, self.reports))
                self.lock.wait(left)

    def close(self):
        for sock in self.socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


__all__ = ["NotifyPeer"]
