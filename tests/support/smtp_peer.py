"""A scripted SMTP or LMTP server for the client's tests: it listens on one
address (127.0.0.0/8 only), in a given network namespace when asked, and
answers each command from a reply script. Every line it reads is logged
per connection.

    peer = SmtpPeer(("127.0.0.2", 25), netns=inst.network_namespace(),
                    script={"RCPT": ["250 ok", "451 4.2.0 later", "550 5.1.1 no"]})
    ... run the client ...
    peer.sessions              # [[line read, ...], ...] one list per connection
    peer.messages              # [content, ...] one text per DATA
    peer.reads                 # [[bytes, ...], ...] what each recv() got, per connection
    peer.wait_for(lambda p: len(p.sessions) >= 1)

A script maps a command word (upper case: "EHLO", "HELO", "LHLO", "MAIL",
"RCPT", "DATA", "RSET", "QUIT", "NOOP") or "greeting" or "." (the end of
the content) to a reply. A reply is a text of one or more lines (joined by
"\\n", each sent with CRLF), a list of such texts used in turn (the last
one repeats), CLOSE (the server drops the connection instead of
answering) or STALL (it answers nothing and keeps the connection open
until the client goes). Words without an entry get DEFAULTS. After "DATA"
has been answered with a 3xx reply, the server reads the content up to
".". A reply applies to every connection; per_connection=[script, ...]
gives connection n its own script (merged over the main one).

SmtpPeer(..., accept=False) listens with a queue of one and never
accepts: connections beyond the queue then wait in the client's connect.

A reply may also be Late(seconds, reply): the server waits that long
before it answers. An address that is a path (a str) makes the server
listen on that UNIX-domain socket instead (for LMTP "unix:" next hops).

SmtpPeer(..., auth={"user": "password"}) checks AUTH PLAIN (with or
without an initial response), LOGIN and CRAM-MD5 (with hmac) against
those passwords: "235 2.7.0 Authentication successful" or "535 5.7.8
Error: authentication failed"; peer.auth_results holds (mechanism, user,
ok) per exchange. A scripted "AUTH" reply replaces the check: while it is
a 3xx reply, each response line is answered with it again. The EHLO reply
must offer the mechanisms ("250-AUTH PLAIN LOGIN").
"""

import base64
import hashlib
import hmac
import os
import socket
import threading
import time

from dns_peer import network_namespace

CLOSE = object()
STALL = object()


class Late:
    """A reply sent only after a pause of the server's own."""

    def __init__(self, seconds, reply):
        self.seconds, self.reply = seconds, reply

DEFAULTS = {
    "greeting": "220 peer.test ESMTP",
    "EHLO": "250-peer.test\n250-PIPELINING\n250 8BITMIME",
    "HELO": "250 peer.test",
    "LHLO": "250-peer.test\n250 PIPELINING",
    "MAIL": "250 2.1.0 Ok",
    "RCPT": "250 2.1.5 Ok",
    "DATA": "354 End data with <CR><LF>.<CR><LF>",
    ".": "250 2.0.0 Ok: queued as PEER1",
    "RSET": "250 2.0.0 Ok",
    "NOOP": "250 2.0.0 Ok",
    "QUIT": "221 2.0.0 Bye",
}


class SmtpPeer:

    def __init__(self, address, script=None, netns=None, per_connection=(), accept=True,
                 auth=None):
        local = isinstance(address, str)
        if not local and not address[0].startswith("127."):
            raise ValueError("SmtpPeer listens on 127.0.0.0/8 only")
        self.script = dict(DEFAULTS)
        self.script.update(script or {})
        self.auth = auth
        self.auth_results = []
        self.per_connection = list(per_connection)
        self.sessions = []
        self.reads = []
        self.messages = []
        self.lock = threading.Lock()
        self.closing = False
        self.uses = {}
        if local:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        elif netns:
            with network_namespace(netns):
                self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if not local:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(address)
        if local:
            os.chmod(address, 0o666)
        self.address = self.sock.getsockname()
        self.conns = []
        if accept:
            self.sock.listen(16)
            self.thread = threading.Thread(target=self._accept_loop, daemon=True)
            self.thread.start()
        else:
            self.sock.listen(0)
            self.thread = None

    # ---- Looking ----

    def wait_for(self, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if predicate(self):
                    return
            time.sleep(0.02)
        raise AssertionError("scripted server %s: condition not met; read %r" %
                             (self.address, self.sessions))

    def commands(self, n=None):
        """The command words read, over all connections or in connection n."""
        with self.lock:
            sessions = self.sessions if n is None else [self.sessions[n]]
            return [line.split(" ", 1)[0].split(":", 1)[0].upper()
                    for lines in sessions for line in lines if not line.startswith("  ")]

    def close(self):
        self.closing = True
        # shutdown() ends a blocked accept(); close() alone would leave the
        # socket listening until it returns.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass
        for conn in list(self.conns):
            try:
                conn.close()
            except OSError:
                pass
        if self.thread:
            self.thread.join(5)

    # ---- Serving ----

    def _accept_loop(self):
        while not self.closing:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            with self.lock:
                index = len(self.sessions)
                self.sessions.append([])
                self.reads.append([])
            script = dict(self.script)
            if index < len(self.per_connection):
                script.update(self.per_connection[index])
            threading.Thread(target=self._serve, args=(conn, index, script),
                             daemon=True).start()

    def _reply(self, script, key, index):
        reply = script.get(key, "500 5.5.2 Error: command not recognized")
        if isinstance(reply, list):
            use = self.uses.get((index, key), 0)
            self.uses[(index, key)] = use + 1
            reply = reply[min(use, len(reply) - 1)]
        return reply

    def _send(self, conn, reply):
        """False when the connection is to end."""
        if isinstance(reply, Late):
            time.sleep(reply.seconds)
            reply = reply.reply
        if reply is CLOSE:
            return False
        if reply is STALL:
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass
            return False
        conn.sendall(("\r\n".join(reply.split("\n")) + "\r\n").encode())
        return True

    def _serve(self, conn, index, script):
        reader = _Reader(conn, self, index)
        try:
            if not self._send(conn, self._reply(script, "greeting", index)):
                return
            while True:
                line = reader.readline()
                if not line:
                    return
                text = line.decode("latin-1").rstrip("\r\n")
                with self.lock:
                    self.sessions[index].append(text)
                word = text.split(" ", 1)[0].split(":", 1)[0].upper()
                if word == "AUTH" and self.auth is not None and "AUTH" not in script:
                    if not self._check_auth(conn, reader, index, text):
                        return
                    continue
                reply = self._reply(script, word, index)
                while word == "AUTH" and isinstance(reply, str) and reply.startswith("3"):
                    if not self._send(conn, reply):
                        return
                    if self._read_auth(reader, index) is None:
                        return
                    reply = self._reply(script, word, index)
                if not self._send(conn, reply):
                    return
                if isinstance(reply, Late):
                    reply = reply.reply
                if word == "DATA" and reply.startswith("3"):
                    if not self._content(conn, reader, index, script):
                        return
                if word == "QUIT":
                    return
        except OSError:
            pass
        finally:
            reader.close()
            conn.close()

    def _read_auth(self, reader, index):
        """The next line of an AUTH exchange (recorded), or None at the end."""
        line = reader.readline()
        if not line:
            return None
        text = line.decode("latin-1").rstrip("\r\n")
        with self.lock:
            self.sessions[index].append(text)
        return text

    def _challenge(self, conn, reader, index, data):
        conn.sendall(b"334 " + base64.b64encode(data) + b"\r\n")
        text = self._read_auth(reader, index)
        if text is None or text == "*":
            return None
        try:
            return base64.b64decode(text, validate=True)
        except ValueError:
            return None

    def _check_auth(self, conn, reader, index, text):
        words = text.split()
        mech = words[1].upper() if len(words) > 1 else ""
        initial = words[2] if len(words) > 2 else None
        user, ok = None, False
        if mech == "PLAIN":
            if initial is not None:
                try:
                    data = base64.b64decode(initial, validate=True)
                except ValueError:
                    data = None
            else:
                data = self._challenge(conn, reader, index, b"")
            parts = data.split(b"\0") if data is not None else []
            if len(parts) == 3:
                user = parts[1].decode("latin-1")
                ok = self.auth.get(user) == parts[2].decode("latin-1")
        elif mech == "LOGIN":
            name = self._challenge(conn, reader, index, b"Username:")
            secret = self._challenge(conn, reader, index, b"Password:") if name else None
            if name is not None and secret is not None:
                user = name.decode("latin-1")
                ok = self.auth.get(user) == secret.decode("latin-1")
        elif mech == "CRAM-MD5":
            nonce = b"<%d.%d@peer.test>" % (index, int(time.monotonic() * 1000))
            answer = self._challenge(conn, reader, index, nonce)
            if answer is not None and b" " in answer:
                name, digest = answer.rsplit(b" ", 1)
                user = name.decode("latin-1")
                if user in self.auth:
                    want = hmac.new(self.auth[user].encode(), nonce, hashlib.md5).hexdigest()
                    ok = hmac.compare_digest(want.encode(), digest)
        with self.lock:
            self.auth_results.append((mech, user, ok))
        reply = ("235 2.7.0 Authentication successful" if ok
                 else "535 5.7.8 Error: authentication failed")
        return self._send(conn, reply)

    def _content(self, conn, reader, index, script):
        lines = []
        while True:
            line = reader.readline()
            if not line:
                return False
            text = line.decode("latin-1").rstrip("\r\n")
            if text == ".":
                break
            lines.append(text)
        with self.lock:
            self.messages.append("\n".join(lines))
            self.sessions[index].append("  (content %d lines)" % len(lines))
            self.sessions[index].append(".")
        return self._send(conn, self._reply(script, ".", index))


class _Reader:
    """Lines from a connection, with the bytes of each recv() logged."""

    def __init__(self, conn, peer, index):
        self.conn, self.peer, self.index = conn, peer, index
        self.pending = b""

    def readline(self):
        while b"\n" not in self.pending:
            chunk = self.conn.recv(65536)
            if not chunk:
                line, self.pending = self.pending, b""
                return line
            with self.peer.lock:
                self.peer.reads[self.index].append(chunk)
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line + b"\n"

    def close(self):
        pass
