"""The counting service anvil under the harness's master: connection
counts over several client connections, identities that expire after
their last connection, rates per time unit, the largest-value log lines,
and requests that end the client connection. Requests are raw plain
attribute lists, one client connection per socket."""

import socket
import time
import unittest

from mini_instance import MiniInstance
from mail_instance import wait_until

ANVIL_LINE = "anvil unix - - n - 1 anvil\n"


class AnvilClient:
    """One client connection of the service, in the plain attribute form."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.file = self.sock.makefile("rwb")

    def send(self, text):
        self.file.write(text.encode())
        self.file.flush()

    def reply(self):
        """The next reply as a dict, or None when the service closed."""
        fields = {}
        for raw in self.file:
            line = raw.decode().rstrip("\n")
            if not line:
                return fields
            name, _, value = line.partition("=")
            # Integers travel unsigned: -1 arrives as 2**32 - 1.
            number = int(value)
            fields[name] = number - 2**32 if number >= 2**31 else number
        return None

    def ask(self, request, ident):
        self.send("request=%s\nident=%s\n\n" % (request, ident))
        return self.reply()

    def close(self):
        self.file.close()
        self.sock.close()


class AnvilCase(unittest.TestCase):
    main_cf = {}

    def setUp(self):
        cf = {"anvil_rate_time_unit": "60s"}
        cf.update(self.main_cf)
        self.inst = MiniInstance(self, services=(), main_cf=cf, master_cf=ANVIL_LINE)
        self.inst.start()

    def client(self):
        c = AnvilClient(self.inst.path("private", "anvil"))
        self.addCleanup(c.close)
        return c

    def lookup(self, ident):
        reply = self.client().ask("lookup", ident)
        del reply["status"]
        return reply

    def wait_count(self, ident, count):
        wait_until(lambda: self.lookup(ident)["count"] == count, what="count %d" % count)


class Counting(AnvilCase):

    def test_counts_follow_connections(self):
        a, b, c = self.client(), self.client(), self.client()
        self.assertEqual(a.ask("connect", "smtp:10.0.0.1"), {"status": 0, "count": 1, "rate": 1})
        self.assertEqual(b.ask("connect", "smtp:10.0.0.1"), {"status": 0, "count": 2, "rate": 2})
        self.assertEqual(a.ask("disconnect", "smtp:10.0.0.1"), {"status": 0})
        self.assertEqual(c.ask("connect", "smtp:10.0.0.1"), {"status": 0, "count": 2, "rate": 3})
        # A closed client connection ends the connection it counted.
        b.close()
        self.wait_count("smtp:10.0.0.1", 1)

    def test_one_client_connection_counts_one_identity(self):
        a = self.client()
        a.ask("connect", "smtp:10.0.0.1")
        # The same identity again does not count a phantom connection.
        self.assertEqual(a.ask("connect", "smtp:10.0.0.1")["count"], 1)
        self.assertEqual(self.lookup("smtp:10.0.0.1")["count"], 1)
        a.ask("connect", "smtp:10.0.0.2")
        self.assertEqual(self.lookup("smtp:10.0.0.1")["count"], 0)
        self.assertEqual(self.lookup("smtp:10.0.0.2")["count"], 1)
        # A disconnect for an identity it does not count changes nothing.
        a.ask("disconnect", "smtp:10.0.0.1")
        self.assertEqual(self.lookup("smtp:10.0.0.2")["count"], 1)

    def test_events_and_lookups(self):
        a = self.client()
        self.assertEqual(self.lookup("smtp:never"),
                         {"count": 0, "rate": 0, "mail": 0, "rcpt": 0, "newtls": 0})
        # An event for a new identity counts it as a connection too.
        self.assertEqual(a.ask("message", "smtp:10.0.0.3"), {"status": 0, "rate": 1})
        self.assertEqual(a.ask("recipient", "smtp:10.0.0.3"), {"status": 0, "rate": 1})
        self.assertEqual(a.ask("recipient", "smtp:10.0.0.3"), {"status": 0, "rate": 2})
        self.assertEqual(a.ask("newtls", "smtp:10.0.0.3"), {"status": 0, "rate": 1})
        self.assertEqual(a.ask("newtls_status", "smtp:10.0.0.3"), {"status": 0, "rate": 1})
        self.assertEqual(a.ask("newtls_status", "smtp:never"), {"status": 0, "rate": 0})
        self.assertEqual(self.lookup("smtp:10.0.0.3"),
                         {"count": 1, "rate": 1, "mail": 1, "rcpt": 2, "newtls": 1})

    def test_bad_requests(self):
        a = self.client()
        self.assertEqual(a.ask("count", "smtp:x"), {"status": -1})
        self.inst.require_log()
        self.inst.wait_for_log('warning: unrecognized request: "count", ignored')
        # The connection still serves after an unknown request name...
        self.assertEqual(a.ask("connect", "smtp:x")["count"], 1)
        # ...but not after a request with other attributes; the identity
        # it counted is released.
        a.send("request=lookup\nident=smtp:x\nextra=1\n\n")
        self.assertIsNone(a.reply())
        self.wait_count("smtp:x", 0)
        b = self.client()
        b.send("request=lookup\n\n")
        self.assertIsNone(b.reply())


class TimeUnit(AnvilCase):
    main_cf = {"anvil_rate_time_unit": "2s", "anvil_status_update_time": "1s", "max_use": "1"}

    def test_rates_restart_and_identities_expire(self):
        a, b = self.client(), self.client()
        a.ask("connect", "smtp:10.0.0.1")
        self.assertEqual(b.ask("connect", "smtp:10.0.0.1")["rate"], 2)
        # A lookup after the unit has passed sees the rates cleared.
        wait_until(lambda: self.lookup("smtp:10.0.0.1")["rate"] == 0, what="rate reset")
        self.assertEqual(a.ask("connect", "smtp:10.0.0.1"), {"status": 0, "count": 2, "rate": 1})
        self.assertEqual(a.ask("message", "smtp:10.0.0.1")["rate"], 1)
        a.ask("disconnect", "smtp:10.0.0.1")
        b.ask("disconnect", "smtp:10.0.0.1")
        # One unit after the last disconnect the identity is gone: an
        # event creates it afresh, with a connection count of 1.
        started = time.monotonic()
        c = self.client()
        while True:
            reply = c.ask("lookup", "smtp:10.0.0.1")
            if reply["mail"] == 0 and reply["count"] == 0 and time.monotonic() - started > 2.5:
                break
            self.assertLess(time.monotonic() - started, 10)
            time.sleep(0.2)
        self.assertEqual(c.ask("recipient", "smtp:10.0.0.1"), {"status": 0, "rate": 1})
        self.assertEqual(self.lookup("smtp:10.0.0.1")["count"], 1)

    def test_statistics_lines_then_reset(self):
        inst = self.inst
        inst.require_log()
        a = self.client()
        a.ask("lookup", "smtp:unknown")
        a.ask("connect", "smtp:10.0.0.9")
        inst.wait_for_log("statistics: max cache size 1 at ")
        texts = inst.log_texts()
        stats = [t.split(" at ")[0] for t in texts if "statistics:" in t]
        self.assertEqual(stats, ["statistics: max connection rate 1/2s for (smtp:10.0.0.9)",
                                 "statistics: max connection count 1 for (smtp:10.0.0.9)",
                                 "statistics: max cache size 1"])
        # Logged values are reset: the next lines name only what is new.
        a.ask("recipient", "smtp:10.0.0.9")
        inst.wait_for_log("statistics: max recipient rate 1/2s for (smtp:10.0.0.9) at ",
                          start=len(texts))
        later = [t.split(" at ")[0] for t in inst.log_texts()[len(texts):] if "statistics:" in t]
        self.assertEqual(later, ["statistics: max recipient rate 1/2s for (smtp:10.0.0.9)"])

    def test_max_use_does_not_end_the_process(self):
        self.client().ask("lookup", "smtp:10.0.0.0")
        pids = self.inst.service_pids("anvil")
        for n in range(3):
            c = self.client()
            self.assertEqual(c.ask("connect", "smtp:10.0.0.%d" % n)["count"], 1)
            c.close()
        self.assertEqual(self.inst.service_pids("anvil"), pids)
        self.assertEqual(len(pids), 1)


if __name__ == "__main__":
    unittest.main()
