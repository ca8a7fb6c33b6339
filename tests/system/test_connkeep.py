"""The connection cache service connkeep under the harness's master,
driven on private/connkeep in the NUL-delimited attribute form, with
connections handed over and back by descriptor passing: refusals (status
1), misses and failed hand-overs (status 2), the order in which saved
connections come back, destinations that lead to endpoints, and the
statistics log."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from attr_peer import AttrReader, encode_attrs  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402


class CacheClient:
    """One client connection of the service."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.reader = AttrReader(self.sock)

    def send(self, *pairs):
        self.sock.sendall(encode_attrs(*pairs))

    def reply(self):
        return self.reader.read()

    def pairs(self):
        """The next reply as its list of pairs (find_dest has two
        "property" attributes)."""
        reader = self.reader
        while True:
            fields = reader.data.split(b"\0")
            for n in range(0, len(fields) - 1, 2):
                if fields[n] == b"":
                    reader.data = b"\0".join(fields[n + 1:])
                    return [(fields[i].decode(), fields[i + 1].decode()) for i in range(0, n, 2)]
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            reader.data += chunk

    def save_endp(self, label, prop, conn, ttl=300):
        """Hands conn (a socket) over; the reply's status."""
        self.send(("request", "save_endp"), ("ttl", ttl), ("label", label), ("property", prop))
        first = self.reply()
        if first.get("dummy") != "":
            return first
        socket.send_fds(self.sock, [b"x"], [conn.fileno()])
        return self.reply()

    def save_dest(self, dest_label, dest_prop, endp_label, ttl=300):
        self.send(("request", "save_dest"), ("ttl", ttl), ("label", dest_label),
                  ("property", dest_prop), ("label", endp_label))
        return self.reply()

    def take_fd(self):
        """The descriptor handshake of a found connection: a socket."""
        self.sock.sendall(encode_attrs(("dummy", "")))
        _, fds, _, _ = socket.recv_fds(self.sock, 1, 1)
        self.sock.sendall(encode_attrs(("dummy", "")))
        return socket.socket(fileno=fds[0])

    def find_endp(self, label):
        """(reply, socket or None)."""
        self.send(("request", "find_endp"), ("label", label))
        reply = self.reply()
        return reply, self.take_fd() if reply["status"] == "0" else None

    def close(self):
        self.sock.close()


def connected_pair(test):
    """(the end to hand over, the end that stays here)."""
    ours, theirs = socket.socketpair()
    for s in (ours, theirs):
        s.settimeout(10)
        test.addCleanup(s.close)
    return theirs, ours


class ConnkeepCase(unittest.TestCase):
    main_cf = {}

    def setUp(self):
        self.inst = MiniInstance(self, services=("connkeep",), main_cf=self.main_cf)
        self.inst.start()
        self.path = self.inst.path("private", "connkeep")
        self.client = self.open()

    def open(self):
        client = CacheClient(self.path)
        self.addCleanup(client.close)
        return client


class Endpoints(ConnkeepCase):

    def test_ttl_zero_is_refused_and_a_long_ttl_is_clipped(self):
        theirs, ours = connected_pair(self)
        self.assertEqual(self.client.save_endp("smtp:[127.0.0.2]:25", "p", theirs, ttl=0),
                         {"status": "1"})
        self.inst.wait_for_log("connkeep_save_endp_service: bad or missing request parameter")
        self.assertEqual(self.client.save_endp("smtp:[127.0.0.2]:25", "p", theirs, ttl=300),
                         {"status": "0"})
        theirs.close()
        # Kept for the limit of 2 s, not for 300: then the service closes
        # its copy and this end reads end of file.
        ours.settimeout(15)
        self.assertEqual(ours.recv(1), b"")

    def test_newest_first_then_a_miss(self):
        label = "smtp:[127.0.0.3]:25"
        pairs = [connected_pair(self) for _ in range(2)]
        for n, (theirs, _) in enumerate(pairs):
            self.assertEqual(self.client.save_endp(label, "conn%d" % n, theirs),
                             {"status": "0"})
            theirs.close()
        for n in (1, 0):
            reply, conn = self.client.find_endp(label)
            self.assertEqual(reply, {"status": "0", "property": "conn%d" % n})
            # The descriptor is the saved connection itself.
            conn.sendall(b"hello %d" % n)
            self.assertEqual(pairs[n][1].recv(100), b"hello %d" % n)
            conn.close()
        self.assertEqual(self.client.find_endp(label), ({"status": "2", "property": ""}, None))
        # A new client connection of the same process sees the same cache.
        self.assertEqual(self.open().find_endp(label)[0]["status"], "2")

    def test_descriptor_that_never_comes(self):
        self.client.send(("request", "save_endp"), ("ttl", 10), ("label", "l"),
                         ("property", "p"))
        self.assertEqual(self.client.reply(), {"dummy": ""})
        # A byte without a descriptor attached.
        self.client.sock.sendall(b"x")
        self.assertEqual(self.client.reply(), {"status": "2"})
        self.inst.wait_for_log("connkeep_save_endp_service: unable to receive file descriptor")


class Destinations(ConnkeepCase):

    def test_find_dest_skips_endpoints_without_connections(self):
        theirs, ours = connected_pair(self)
        self.assertEqual(self.client.save_endp("smtp:[127.0.0.2]:25", "endp-a", theirs),
                         {"status": "0"})
        theirs.close()
        dest = "smtp:example.test:25"
        for prop, endp in (("4096", "smtp:[127.0.0.2]:25"), ("0", "smtp:[127.0.0.9]:25")):
            self.assertEqual(self.client.save_dest(dest, prop, endp), {"status": "0"})
        # The same pair again: still one pair, found as before.
        self.assertEqual(self.client.save_dest(dest, "4096", "smtp:[127.0.0.2]:25"),
                         {"status": "0"})
        self.client.send(("request", "find_dest"), ("label", dest))
        self.assertEqual(self.client.pairs(),
                         [("status", "0"), ("property", "4096"), ("property", "endp-a")])
        conn = self.client.take_fd()
        conn.sendall(b"via dest")
        self.assertEqual(ours.recv(100), b"via dest")
        self.client.send(("request", "find_dest"), ("label", dest))
        self.assertEqual(self.client.pairs(),
                         [("status", "2"), ("property", ""), ("property", "")])


class Requests(ConnkeepCase):

    def test_bad_requests_and_pipelined_ones(self):
        self.client.send(("request", "lookup"), ("label", "x"))
        self.assertEqual(self.client.reply(), {"status": "1"})
        self.inst.wait_for_log('unrecognized request: "lookup", ignored')
        # An extra attribute after the expected ones is refused, and the
        # connection stays in step for the next request.
        self.client.send(("request", "find_endp"), ("label", "x"), ("extra", "1"))
        self.assertEqual(self.client.reply(), {"status": "1", "property": ""})
        self.inst.wait_for_log("connkeep_find_endp_service: bad or missing request parameter")
        # Three requests in one write, answered in order.
        data = b"".join(encode_attrs(("request", "save_dest"), ("ttl", ttl), ("label", "d"),
                                     ("property", "0"), ("label", "e")) for ttl in (5, 0, 5))
        self.client.sock.sendall(data)
        self.assertEqual([self.client.reply()["status"] for _ in range(3)], ["0", "1", "0"])
        # A request without its attributes: refused, then the client goes.
        self.client.send(("request", "find_dest"))
        self.assertEqual(self.client.reply()["status"], "1")


class Statistics(ConnkeepCase):
    main_cf = {"connection_cache_status_update_time": "2s"}

    def test_interval_lines(self):
        theirs, _ = connected_pair(self)
        self.assertEqual(self.client.save_endp("smtp:[127.0.0.2]:25", "p", theirs),
                         {"status": "0"})
        theirs.close()
        self.client.send(("request", "find_dest"), ("label", "nowhere"))
        self.assertEqual(self.client.reply()["status"], "2")
        self.assertEqual(self.client.find_endp("smtp:[127.0.0.2]:25")[0]["status"], "0")
        self.assertEqual(self.client.find_endp("smtp:[127.0.0.2]:25")[0]["status"], "2")
        self.inst.wait_for_log("statistics: max simultaneous domains=0 addresses=1 connection=1")
        texts = "\n".join(self.inst.log.texts())
        self.assertIn("statistics: start interval ", texts)
        self.assertIn("statistics: domain lookup hits=0 miss=1 success=0%", texts)
        self.assertIn("statistics: address lookup hits=1 miss=1 success=50%", texts)


if __name__ == "__main__":
    unittest.main()
