"""The TLS services of a build without TLS under the harness's master:
seskeeper closes a client that sends a request, cryptrelay one that is
passed to it, each with no byte written and one log line, and the same
process goes on to serve the next client."""

import socket
import unittest

from mini_instance import MiniInstance

NOT_COMPILED = "TLS support is not compiled in -- exiting"

MASTER_CF = ("seskeeper unix - - n - 1 seskeeper\n"
             "cryptrelay pass - - n - 1 cryptrelay\n")


def read_all(sock):
    """Everything the peer wrote before it closed the connection (a close
    with our request unread resets the connection)."""
    sock.settimeout(10)
    data = b""
    while True:
        try:
            chunk = sock.recv(4096)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


class TlsStubs(unittest.TestCase):

    def setUp(self):
        self.inst = MiniInstance(self, services=(), master_cf=MASTER_CF)
        self.inst.start()

    def seskeeper_client(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.connect(self.inst.path("private", "seskeeper"))
        sock.sendall(b"request\0seed\0size\0" b"32\0\0")
        return sock

    def passed_client(self):
        mine, theirs = socket.socketpair()
        self.addCleanup(mine.close)
        carrier = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        carrier.connect(self.inst.path("private", "cryptrelay"))
        socket.send_fds(carrier, [b"x"], [theirs.fileno()])
        theirs.close()
        carrier.close()
        return mine

    def test_each_client_is_closed_unanswered_by_the_same_process(self):
        for name, client in (("seskeeper", self.seskeeper_client),
                             ("cryptrelay", self.passed_client)):
            with self.subTest(name):
                start = len(self.inst.log_texts())
                self.assertEqual(read_all(client()), b"")
                self.inst.wait_for_log(NOT_COMPILED, start=start)
                pids = self.inst.service_pids(name)
                self.assertEqual(len(pids), 1)
                self.assertEqual(read_all(client()), b"")
                lines = self.inst.wait_for_log(NOT_COMPILED, count=2, start=start)
                self.assertEqual(len(lines), 2)
                self.assertEqual(self.inst.service_pids(name), pids)


if __name__ == "__main__":
    unittest.main()
