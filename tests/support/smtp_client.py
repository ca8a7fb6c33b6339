"""A raw SMTP client for the tests: it sends what it is given, byte for
byte, and reads whole replies, so that a test can send what smtplib
would refuse (bare newlines, pipelined commands, junk).

    c = RawClient(port)
    c.reply()                       # the greeting, as a list of lines
    c.command("EHLO client.test")   # ["250-mx.example.test", ...]
"""

import socket


class RawClient:
    """A line client that reads whole SMTP replies (on a connected sock
    when given)."""

    def __init__(self, port, timeout=20, sock=None):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def line(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError(self.pending)
            self.pending += chunk
        text, self.pending = self.pending.split(b"\n", 1)
        return text.rstrip(b"\r").decode()

    def reply(self):
        """All lines of one reply."""
        lines = [self.line()]
        while len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(self.line())
        return lines

    def command(self, text):
        self.send(text + "\r\n")
        return self.reply()

    def closed(self):
        """True when the server closed the connection (after any data)."""
        try:
            while True:
                chunk = self.sock.recv(4096)
                if not chunk:
                    return True
                self.pending += chunk
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


class SourceClient(RawClient):
    """A RawClient connected from a chosen address of 127.0.0.0/8; it reads
    the greeting, and cmd() returns the last line of a command's reply."""

    def __init__(self, port, source="127.0.0.1", timeout=30):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        super().__init__(None, sock=sock)
        self.greeting = self.reply()[-1]

    def cmd(self, text):
        return self.command(text)[-1]


__all__ = ["RawClient", "SourceClient"]
