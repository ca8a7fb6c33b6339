"""A scripted internal service on a unix socket, for the tests: a
subclass defines serve(f), which runs in a thread of its own for each
connection with the connection as a binary file.
"""

import os
import socket
import threading


class UnixPeer:
    """A scripted internal service on a unix socket: serve(conn) runs in a
    thread of its own for each connection."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.sock.listen(5)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn):
        with conn, conn.makefile("rwb") as f:
            self.serve(f)

    def close(self):
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self.sock.close()


__all__ = ["UnixPeer"]
