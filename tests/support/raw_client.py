"""A line client for SMTP servers under test: whole replies, raw bytes,
and whether the server hung up."""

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
