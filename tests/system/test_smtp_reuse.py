"""Connection reuse by the SMTP client, with the queue manager, the
connection cache service connkeep and the SMTP client under the master:
messages go in by the cleanup service, the client finds the scripted
server (tests/support/smtp_peer.py) on 127.0.0.2:25 by an MX lookup that
DnsPeer answers, and the scripted server counts the connections it
accepted. Everything runs in the instance's own network namespace."""

import os
import signal
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from attr_peer import AttrReader, encode_attrs, listen_unix  # noqa: E402
from dns_peer import DnsPeer  # noqa: E402
from mini_instance import MiniInstance  # noqa: E402
from smtp_peer import Late, SmtpPeer  # noqa: E402

RECORDS = ["mx-host=dest.test,mx.dest.test,10", "host-record=mx.dest.test,127.0.0.2",
           "mx-host=other.test,mx.dest.test,10",
           "mx-host=two.test,mx1.two.test,10", "mx-host=two.test,mx2.two.test,20",
           "host-record=mx1.two.test,127.0.0.2", "host-record=mx2.two.test,127.0.0.3"]

SETTINGS = {"myhostname": "a.sender.test", "mydestination": "$myhostname",
            "inet_interfaces": "127.0.0.1", "alias_maps": "", "hash_queue_names": "flush",
            "queue_run_delay": "1s", "minimal_backoff_time": "1s", "maximal_backoff_time": "2s",
            # Parked connections outlast a slow start of the next delivery.
            "smtp_connection_cache_time_limit": "20s", "connection_cache_ttl_limit": "20s",
            # Its statistics tell when a connection was parked.
            "connection_cache_status_update_time": "1s"}

SERVICES = ("cleanup", "rewrited", "schedd", "bounce", "connkeep")


class ReuseCase(unittest.TestCase):
    settings = {}
    master_cf = "smtp unix - - n - - smtp\n"
    services = SERVICES

    def setUp(self):
        cf = dict(SETTINGS)
        cf.update(self.settings)
        self.inst = MiniInstance(self, services=self.services, main_cf=cf,
                                 master_cf=self.master_cf)
        self.dns = DnsPeer(self.inst, RECORDS, local=["test"], options="timeout:1 attempts:1")
        self.prepare()
        self.inst.start()
        self.dns.start()
        self.netns = self.inst.network_namespace()

    def prepare(self):
        """Configuration that needs the instance's directories."""

    def peer(self, host="127.0.0.2", **kwargs):
        peer = SmtpPeer((host, 25), netns=self.netns, **kwargs)
        self.addCleanup(peer.close)
        return peer

    def post(self, rcpt, body="body"):
        lines = ["T 1700000000 0", "S alice@a.sender.test", "R " + rcpt, "M",
                 "N Subject: hi", "N", "N " + body, "X", "E"]
        answer = self.inst.submit(lines)
        self.assertEqual(answer.status, 0, answer)
        return answer.queue_id

    def delivered(self, peer, count):
        peer.wait_for(lambda p: len(p.messages) >= count, timeout=60)
        return self.inst.wait_for_log("status=sent", count=count, timeout=30)

    def parked(self):
        """Waits until connkeep has taken one more connection than before
        (its interval statistics show each interval with a save): the
        client logs the delivery before it parks the session."""
        self.saves = getattr(self, "saves", 0) + 1
        self.inst.wait_for_log("statistics: max simultaneous", count=self.saves, timeout=30)

    @staticmethod
    def mail_commands(peer, n):
        return [w for w in peer.commands(n) if w in ("MAIL", "RSET", "QUIT", "EHLO")]


class CacheDestinations(ReuseCase):
    settings = {"smtp_connection_cache_destinations": "dest.test"}

    def test_two_messages_in_turn_share_one_connection(self):
        peer = self.peer()
        self.post("bob@dest.test", "first")
        self.delivered(peer, 1)
        self.parked()
        self.post("carol@dest.test", "second")
        lines = self.delivered(peer, 2)
        self.assertEqual(len(peer.sessions), 1, peer.sessions)
        # The parked session is probed with RSET before its next mail.
        self.assertEqual(self.mail_commands(peer, 0), ["EHLO", "MAIL", "RSET", "MAIL"])
        self.assertIn("conn_use=2", lines[1])
        self.assertNotIn("conn_use", lines[0])
        self.assertEqual(peer.messages[0].splitlines()[-1], "first")
        self.assertEqual(peer.messages[1].splitlines()[-1], "second")

    def test_probe_refused_means_a_new_connection(self):
        peer = self.peer(script={"RSET": "421 4.3.0 closing"})
        self.post("bob@dest.test", "first")
        self.delivered(peer, 1)
        self.parked()
        self.post("carol@dest.test", "second")
        self.delivered(peer, 2)
        self.assertEqual(len(peer.sessions), 2, peer.sessions)
        self.assertEqual(self.mail_commands(peer, 0), ["EHLO", "MAIL", "RSET"])
        self.assertEqual(self.mail_commands(peer, 1), ["EHLO", "MAIL"])
        self.assertEqual(len(peer.messages), 2)

    def test_a_stale_connection_fails_its_probe(self):
        # The server has dropped the parked connection: the probe reads
        # end of file, and the mail goes over a new connection.
        peer = self.peer(script={".": ["250 2.0.0 Ok: queued", "250 2.0.0 Ok: queued"]})
        self.post("bob@dest.test", "first")
        self.delivered(peer, 1)
        self.parked()
        for conn in list(peer.conns):
            conn.shutdown(2)
        self.post("carol@dest.test", "second")
        self.delivered(peer, 2)
        self.assertEqual(len(peer.sessions), 2, peer.sessions)
        self.assertEqual(self.mail_commands(peer, 1), ["EHLO", "MAIL"])


    def test_connkeep_killed_between_messages(self):
        peer = self.peer()
        self.post("bob@dest.test", "first")
        self.delivered(peer, 1)
        self.parked()
        pids = self.inst.service_pids("connkeep")
        self.assertEqual(len(pids), 1)
        os.kill(pids[0], signal.SIGKILL)
        self.post("carol@dest.test", "second")
        self.delivered(peer, 2)
        self.assertEqual(len(peer.sessions), 2, peer.sessions)
        self.assertEqual(len(peer.messages), 2)


class ReuseTimeLimit(ReuseCase):
    settings = {"smtp_connection_cache_destinations": "dest.test",
                "smtp_connection_reuse_time_limit": "2s"}

    def test_a_session_past_its_time_is_closed(self):
        peer = self.peer(script={".": Late(3, "250 2.0.0 Ok: queued")})
        self.post("bob@dest.test", "first")
        self.delivered(peer, 1)
        peer.wait_for(lambda p: "QUIT" in p.sessions[0])
        self.assertEqual(self.mail_commands(peer, 0), ["EHLO", "MAIL", "QUIT"])
        self.post("carol@dest.test", "second")
        self.delivered(peer, 2)
        self.assertEqual(len(peer.sessions), 2, peer.sessions)


class LocalLmtp(ReuseCase):
    """An LMTP server on a UNIX-domain socket: its sessions are parked
    under the socket's path."""
    master_cf = "smtp unix - - n - - smtp\nlmtp unix - - n - - lmtp\n"

    def prepare(self):
        self.socket_path = os.path.join(self.inst.root, "lmtp.sock")
        transport = os.path.join(self.inst.config_dir, "transport")
        with open(transport, "w") as f:
            f.write("dest.test lmtp:unix:%s\n" % self.socket_path)
        # A path in the list would name a pattern file: the path is a
        # table's key instead.
        destinations = os.path.join(self.inst.config_dir, "cache_destinations")
        with open(destinations, "w") as f:
            f.write(self.socket_path + " yes\n")
        self.inst.write_main_cf(transport_maps="texthash:" + transport,
                                lmtp_connection_cache_destinations="texthash:" + destinations)

    def test_path_label(self):
        peer = SmtpPeer(self.socket_path)
        self.addCleanup(peer.close)
        self.post("bob@dest.test", "first")
        self.delivered(peer, 1)
        self.parked()
        self.post("carol@dest.test", "second")
        lines = self.delivered(peer, 2)
        self.assertEqual(len(peer.sessions), 1, peer.sessions)
        self.assertEqual([w for w in peer.commands(0) if w in ("LHLO", "MAIL", "RSET")],
                         ["LHLO", "MAIL", "RSET", "MAIL"])
        self.assertIn("conn_use=2", lines[1])


class ScriptedCache:
    """Plays the connection cache service on private/connkeep: every
    lookup finds a connection, handed over with the given endpoint
    property; saved connections are taken and closed."""

    def __init__(self, path, endp_prop):
        self.endp_prop = endp_prop
        self.handed = []
        self.sock = listen_unix(path, 8, self._serve_in_thread)

    def _serve_in_thread(self, conn):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        reader = AttrReader(conn)
        with conn:
            while True:
                request = reader.read()
                if request is None:
                    return
                name = request.get("request")
                if name == "save_endp":
                    conn.sendall(encode_attrs(("dummy", "")))
                    _, fds, _, _ = socket.recv_fds(conn, 1, 1)
                    for fd in fds:
                        os.close(fd)
                    conn.sendall(encode_attrs(("status", 0)))
                elif name == "save_dest":
                    conn.sendall(encode_attrs(("status", 0)))
                else:
                    props = [("property", self.endp_prop)]
                    if name == "find_dest":
                        props.insert(0, ("property", "0"))
                    conn.sendall(encode_attrs(("status", 0), *props))
                    reader.read()
                    ours, theirs = socket.socketpair()
                    self.handed.append(ours)
                    socket.send_fds(conn, [b"x"], [theirs.fileno()])
                    theirs.close()
                    reader.read()

    def close(self):
        self.sock.close()
        for s in self.handed:
            s.close()


class BadCachedProperty(ReuseCase):
    services = ("cleanup", "rewrited", "schedd", "bounce")
    settings = {"smtp_connection_cache_destinations": "dest.test"}

    def prepare(self):
        self.cache = ScriptedCache(self.inst.path("private", "connkeep"),
                                   "many\ndest.test\nmx.dest.test\n127.0.0.2\n25\n1\n1")
        self.addCleanup(self.cache.close)

    def test_bad_property_means_a_fresh_connection(self):
        peer = self.peer()
        self.post("bob@dest.test")
        self.delivered(peer, 1)
        self.assertEqual(len(peer.sessions), 1)
        self.inst.wait_for_log("smtp_session_activate: bad cached session reuse count property")
        self.inst.wait_for_log(
            "smtp_reuse_common: bad cached session attribute for smtp:dest.test:25")
        # The connection handed over was closed at once.
        ours = self.cache.handed[0]
        ours.settimeout(10)
        self.assertEqual(ours.recv(1), b"")


class SiteFailure(ReuseCase):
    settings = {"smtp_connection_cache_destinations": "two.test"}

    def test_good_session_after_a_failed_one_is_found_by_destination(self):
        mx1 = self.peer("127.0.0.2", script={"greeting": "421 4.3.2 busy"})
        mx2 = self.peer("127.0.0.3")
        self.post("bob@two.test", "first")
        self.delivered(mx2, 1)
        self.parked()
        self.post("carol@two.test", "second")
        lines = self.delivered(mx2, 2)
        # The second message found mx2 by the destination's label: mx1,
        # the better MX host, was not tried again.
        self.assertEqual(len(mx1.sessions), 1, mx1.sessions)
        self.assertEqual(len(mx2.sessions), 1, mx2.sessions)
        self.assertIn("conn_use=2", lines[1])


class PerAccountCredentials(ReuseCase):
    """With per-site passwords a session is found by its destination only,
    never by the server address alone."""
    settings = {"smtp_connection_cache_destinations": "dest.test",
                "connection_cache_status_update_time": "1s"}

    def prepare(self):
        path = os.path.join(self.inst.config_dir, "sasl_passwd")
        open(path, "w").close()
        self.inst.write_main_cf(smtp_sasl_password_maps="texthash:" + path)

    def test_no_address_lookups(self):
        peer = self.peer()
        self.post("bob@dest.test", "first")
        self.delivered(peer, 1)
        self.parked()
        self.inst.wait_for_log("statistics: domain lookup hits=0 miss=1")
        self.post("carol@dest.test", "second")
        self.delivered(peer, 2)
        self.inst.wait_for_log("statistics: domain lookup hits=1 miss=0")
        self.assertEqual(len(peer.sessions), 1, peer.sessions)
        self.assertFalse([t for t in self.inst.log.texts() if "address lookup" in t])


class Labels(ReuseCase):
    """Another transport of the same program reaches the same server, but
    under its own labels: its mail never rides the other's connection."""
    settings = {"smtp_connection_cache_destinations": "dest.test, other.test"}
    master_cf = "smtp unix - - n - - smtp\nrelay unix - - n - - smtp\n"

    def prepare(self):
        path = os.path.join(self.inst.config_dir, "transport")
        with open(path, "w") as f:
            f.write("other.test relay:\n")
        self.inst.write_main_cf(transport_maps="texthash:" + path)

    def test_no_reuse_across_services(self):
        peer = self.peer()
        self.post("bob@dest.test")
        self.delivered(peer, 1)
        self.parked()
        self.post("carol@other.test")
        lines = self.delivered(peer, 2)
        self.parked()
        self.assertEqual(len(peer.sessions), 2, peer.sessions)
        self.assertNotIn("conn_use", lines[1])
        # The same service again finds its own parked connection.
        self.post("dave@dest.test")
        self.delivered(peer, 3)
        self.assertEqual(len(peer.sessions), 2, peer.sessions)


class OnDemand(ReuseCase):

    def test_a_burst_shares_connections(self):
        peer = self.peer()
        count = 50
        for n in range(count):
            self.post("u%d@dest.test" % n, "message %d" % n)
        self.delivered(peer, count)
        bodies = sorted(m.splitlines()[-1] for m in peer.messages)
        self.assertEqual(bodies, sorted("message %d" % n for n in range(count)))
        self.assertLess(len(peer.sessions), count)


if __name__ == "__main__":
    unittest.main()
