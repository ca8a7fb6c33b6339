"""memcache tables against a real memcached on 127.0.0.1, through the
table driver: hits, the dbm backup, updates and deletes on both, keys that
are never sent, the value size limit, a long ttl and the surrogate for
security-sensitive tables."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("VANTREL_BUILD_DIR", "build")
DRIVER = os.path.join(BUILD, "tools", "dict_driver")
MEMCACHED = shutil.which("memcached")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Memcached:
    """A memcached of the test's own on a free loopback port."""

    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen([MEMCACHED, "-l", "127.0.0.1", "-p", str(self.port),
                                      "-U", "0", "-u", "nobody"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.05)
        self.reader = self.sock.makefile("rb")

    def stop(self):
        self.reader.close()
        self.sock.close()
        self.proc.kill()
        self.proc.wait(timeout=10)

    def command(self, line, data=None):
        self.sock.sendall(line.encode() + b"\r\n" + (data + b"\r\n" if data is not None else b""))
        return self.reader.readline().decode().rstrip("\r\n")

    def get(self, key):
        """The stored value, or None."""
        line = self.command("get " + key)
        if line == "END":
            return None
        length = int(line.split()[3])
        value = self.reader.read(length + 2)[:-2]
        self.reader.readline()  # END
        return value.decode()

    def stat(self, name):
        self.sock.sendall(b"stats\r\n")
        stats = {}
        while True:
            line = self.reader.readline().decode().rstrip("\r\n")
            if line == "END":
                return stats[name]
            _, key, value = line.split(" ", 2)
            stats[key] = value


@unittest.skipIf(MEMCACHED is None, "memcached is not installed")
class MemcacheTableTest(unittest.TestCase):
    def setUp(self):
        self.server = Memcached()
        self.addCleanup(self.server.stop)
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.backup = os.path.join(self.dir, "backup")

    def definition(self, settings=""):
        path = os.path.join(self.dir, "mc.cf")
        with open(path, "w") as f:
            f.write("memcache = inet:127.0.0.1:%d\n%s" % (self.server.port, settings))
        past = time.time() - 10
        os.utime(path, (past, past))
        return path

    def drive(self, table, requests, args=("-w",)):
        r = subprocess.run([DRIVER] + list(args) + [table], input=requests,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines(), r.stderr.splitlines()

    def make_backup(self, requests):
        self.drive("dbm:" + self.backup, requests)

    def test_update_then_hit(self):
        table = "memcache:" + self.definition()
        out, err = self.drive(table, "put alpha one\nget alpha\nget beta\n")
        self.assertEqual(out, ["alpha: success", "alpha=one", "beta: not found"])
        self.assertEqual(err, [])
        self.assertEqual(self.server.get("alpha"), "one")

    def test_miss_goes_to_the_backup_and_fills_the_cache(self):
        self.make_backup("put alpha from-backup\n")
        table = "memcache:" + self.definition("backup = dbm:%s\n" % self.backup)
        self.assertIsNone(self.server.get("alpha"))
        out, _ = self.drive(table, "get alpha\nget beta\n", args=())
        self.assertEqual(out, ["alpha=from-backup", "beta: not found"])
        self.assertEqual(self.server.get("alpha"), "from-backup")

    def test_updates_and_deletes_reach_both(self):
        self.make_backup("put old value\n")
        table = "memcache:" + self.definition("backup = dbm:%s\n" % self.backup)
        out, _ = self.drive(table, "put alpha one\n")
        self.assertEqual(out, ["alpha: success"])
        self.assertEqual(self.server.get("alpha"), "one")
        out, _ = self.drive("dbm:" + self.backup, "get alpha\n", args=())
        self.assertEqual(out, ["alpha=one"])

        out, _ = self.drive(table, "del alpha\ndel alpha\n")
        self.assertEqual(out, ["alpha: success", "alpha: failed"])
        self.assertIsNone(self.server.get("alpha"))
        out, _ = self.drive("dbm:" + self.backup, "get alpha\n", args=())
        self.assertEqual(out, ["alpha: not found"])

    def test_sequence_goes_through_the_backup(self):
        self.make_backup("put only entry\n")
        table = "memcache:" + self.definition("backup = dbm:%s\n" % self.backup)
        out, _ = self.drive(table, "first\nnext\n", args=())
        self.assertEqual(out, ["only=entry", "end"])

        out, err = self.drive("memcache:" + self.definition(), "first\n", args=())
        self.assertEqual(out, ["end"])
        self.assertEqual(err, ["dict_driver: warning: database memcache:%s: first/next support"
                               " requires backup database" % os.path.join(self.dir, "mc.cf")])

    def test_oversized_value_is_not_stored(self):
        table = "memcache:" + self.definition()
        out, err = self.drive(table, "put big %s\nput fits %s\n" % ("v" * 10241, "v" * 10240))
        self.assertEqual(out, ["big: failed", "fits: success"])
        self.assertEqual(len(err), 1)
        self.assertIn("data for key big is too long (data_size_limit=10240) -- not stored", err[0])
        self.assertIsNone(self.server.get("big"))
        self.assertEqual(self.server.get("fits"), "v" * 10240)

    def test_keys_the_server_cannot_take_are_never_sent(self):
        table = "memcache:" + self.definition()
        gets = int(self.server.stat("cmd_get"))
        long_key = "k" * 251
        out, err = self.drive(table, "getq a%20b\ngetq a%0D%0Aget%20x\nget " + long_key + "\n",
                              args=())
        self.assertEqual(out, ["a%20b: not found", "a%0D%0Aget%20x: not found",
                               long_key + ": not found"])
        self.assertEqual(err, [])
        self.assertEqual(int(self.server.stat("cmd_get")), gets)
        out, _ = self.drive(table, "get %s\n" % ("k" * 250), args=())
        self.assertEqual(int(self.server.stat("cmd_get")), gets + 1)

    def test_long_ttl_keeps_the_value(self):
        table = "memcache:" + self.definition("ttl = 3456000\n")
        out, _ = self.drive(table, "put alpha one\nget alpha\n")
        self.assertEqual(out, ["alpha: success", "alpha=one"])
        self.assertEqual(self.server.get("alpha"), "one")

    def test_security_sensitive_tables_get_a_surrogate(self):
        path = self.definition()
        out, err = self.drive("memcache:" + path, "get alpha\n", args=("-s", "-f", "no_unauth"))
        self.assertEqual(out, ["alpha: error"])
        self.assertIn("dict_driver: error: memcache:%s map is not allowed for security-sensitive"
                      " data" % path, err)


if __name__ == "__main__":
    unittest.main()
