"""tcp tables against a scripted lookup server on 127.0.0.1: request
quoting, reply forms and status codes, connection reuse and reconnects,
retries, the reply length limit and the surrogates, through the table
driver."""

import os
import socket
import subprocess
import sys
import threading
import unittest

DRIVER = os.path.join(os.environ.get("VANTREL_BUILD_DIR", "build"), "tools", "dict_driver")
PAUSE_USEC = "1000"  # between the attempts of one lookup, instead of one second
CLOSE = None  # a scripted action: close the connection without answering
HANG_UP = "hang up"  # paired with a reply: close the connection after it


def drive(args, requests=""):
    return subprocess.run([DRIVER, "-p", PAUSE_USEC] + args, input=requests,
                          capture_output=True, text=True, timeout=60)


class ScriptedServer:
    """Answers each request line with the bytes script(request) returns,
    or closes the connection when it returns CLOSE. Counts connections
    and records requests."""

    def __init__(self, script):
        self.script = script
        self.connections = 0
        self.requests = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.endpoint = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.converse, args=(conn,), daemon=True).start()

    def converse(self, conn):
        try:
            self.answer(conn)
        except OSError:  # the client went away
            pass

    def answer(self, conn):
        with conn, conn.makefile("rb") as f:
            for line in f:
                self.requests.append(line.decode("latin-1"))
                reply = self.script(line.decode("latin-1").rstrip("\n"))
                if reply is CLOSE:
                    return
                conn.sendall(reply[0] if isinstance(reply, tuple) else reply)
                if isinstance(reply, tuple):
                    return

    def close(self):
        self.sock.close()


class TcpTableTest(unittest.TestCase):
    def serve(self, script):
        server = ScriptedServer(script)
        self.addCleanup(server.close)
        return server

    def lookup(self, server, requests, flags=None):
        args = ["-f", flags] if flags else []
        r = drive(args + ["tcp:" + server.endpoint], requests)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines(), r.stderr.splitlines()

    def warning(self, server, text):
        return "dict_driver: warning: read TCP map reply from %s: %s" % (server.endpoint, text)

    def test_quoting(self):
        server = self.serve(lambda req: b"200 x%41y\n")
        out, err = self.lookup(server, "getq a%20b%25\nget Tab%09\n")
        self.assertEqual(out, ["a%20b%25=xAy", "Tab%09=xAy"])
        self.assertEqual(err, [])
        self.assertEqual(server.requests, ["get a%20b%25\n", "get Tab%2509\n"])

        server = self.serve(lambda req: b"200 " + req[4:].encode() + b"\n")
        out, _ = self.lookup(server, "get MiXed\n", flags="fold_mul")
        self.assertEqual(out, ["MiXed=mixed"])

    def test_status_codes(self):
        replies = {"get nf": b"500 x\n", "get busy": b"400 busy\n", "get odd": b"300 x\n",
                   "get empty": b"200 \n"}
        server = self.serve(lambda req: replies.get(req, b"200 v%3dw\n"))
        out, err = self.lookup(server, "get a\nget nf\nget b\nget busy\nget c\nget odd\n"
                               "get d\nget empty\n")
        self.assertEqual(out, ["a=v=w", "nf: not found", "b=v=w", "busy: error", "c=v=w",
                               "odd: error", "d=v=w", "empty="])
        self.assertEqual(err, [self.warning(server, "bad status code: 300 x")])
        # 5xx kept the connection; 4xx and the bad status dropped it.
        self.assertEqual(server.connections, 3)
        self.assertEqual(len(server.requests), 8)

    def test_malformed_replies(self):
        for reply, shown in [(b"200x\n", "200x"), (b"200 %4\n", "200 %4"),
                             (b"20 x\n", "20 x"), (b"200\n", "200"),
                             (b"2\x010 x\n", "2_0 x")]:
            with self.subTest(reply=reply):
                server = self.serve(lambda req, reply=reply: reply)
                out, err = self.lookup(server, "get k\n")
                self.assertEqual(out, ["k: error"])
                self.assertEqual(err, [self.warning(server, "malformed reply: " + shown)])
                # No retry.
                self.assertEqual((server.connections, len(server.requests)), (1, 1))

    def test_server_closes_before_answering(self):
        server = self.serve(lambda req: CLOSE)
        out, err = self.lookup(server, "get k\n")
        self.assertEqual(out, ["k: error"])
        self.assertEqual(len(err), 10)
        for line in err:
            self.assertTrue(line.startswith(self.warning(server, "unexpected EOF (")), line)
        self.assertEqual((server.connections, len(server.requests)), (10, 10))

        # The first exchange fails, the resent request is answered.
        answered = []

        def once(req):
            answered.append(req)
            return CLOSE if len(answered) == 1 else b"200 ok\n"
        server = self.serve(once)
        out, err = self.lookup(server, "get k\n")
        self.assertEqual(out, ["k=ok"])
        self.assertEqual(server.connections, 2)

    def test_server_hangs_up_between_lookups(self):
        # The next request goes to a closed connection (SIGPIPE is
        # ignored): a failed attempt, then a new connection.
        server = self.serve(lambda req: (b"200 ok\n", HANG_UP))
        out, err = self.lookup(server, "get a\nget b\nget c\n")
        self.assertEqual(out, ["a=ok", "b=ok", "c=ok"])
        self.assertEqual(server.connections, 3)
        self.assertEqual(len(err), 2)

    def test_no_server(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            endpoint = "127.0.0.1:%d" % s.getsockname()[1]
        r = drive(["tcp:" + endpoint], "get k\n")
        self.assertEqual(r.stdout, "k: error\n")
        self.assertEqual(r.stderr.splitlines(), [
            "dict_driver: warning: connect to TCP map %s: Connection refused" % endpoint] * 10)

    def test_reply_length_limit(self):
        server = self.serve(lambda req: b"200 " + b"v" * 4091 + b"\n")
        out, err = self.lookup(server, "get k\n")
        self.assertEqual(out, ["k=" + "v" * 4091])
        self.assertEqual(err, [])

        server = self.serve(lambda req: b"200 " + b"v" * 4092 + b"\n")
        out, err = self.lookup(server, "get k\n")
        self.assertEqual(out, ["k: error"])
        self.assertEqual(err, [self.warning(server, "text longer than 4096")] * 10)

    def test_surrogates(self):
        r = drive(["-s", "-f", "no_unauth", "tcp:127.0.0.1:9"], "get k\n")
        self.assertEqual(r.stdout, "k: error\n")
        self.assertIn("error: tcp:127.0.0.1:9 map is not allowed for security sensitive data",
                      r.stderr)
        r = drive(["-s", "-w", "tcp:127.0.0.1:9"], "get k\n")
        self.assertEqual(r.stdout, "k: error\n")
        self.assertIn("error: tcp:127.0.0.1:9 map requires O_RDONLY access mode", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
