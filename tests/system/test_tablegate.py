"""The table proxy under the harness's master, as tablegate (read-only)
and tablewrite: approved and unapproved tables, refused writes, updates
seen by a direct reader, open tables shared by equal flags, the stall
budget, restarts for changed tables. Lookups go through the real proxy
client (tests/tools/dict_driver -c); refused and malformed requests are
raw attribute lists."""

import os
import socket
import subprocess
import time
import unittest

from mail_instance import MAIL_OWNER, TOOLS_DIR, children_of, clean_environment, wait_until
from mini_instance import MiniInstance

DRIVER = os.path.abspath(os.path.join(TOOLS_DIR, "dict_driver"))
MKMAP_DRIVER = os.path.abspath(os.path.join(TOOLS_DIR, "mkmap_driver"))
MASTER_CF = ("tablegate unix - - n - - tablegate\n"
             "tablewrite unix - - n - 1 tablegate\n")
DICT_FLAG_DEBUG = 1 << 9

STAT_OK, STAT_NOKEY, STAT_RETRY, STAT_BAD, STAT_DENY = range(5)


class ProxyClient:
    """One raw client connection, NUL-delimited attribute lists."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def request(self, *pairs):
        self.send(b"".join(b"%s\0%s\0" % (str(n).encode(), str(v).encode())
                           for n, v in pairs) + b"\0")
        return self.reply()

    def field(self):
        while b"\0" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError
            self.pending += chunk
        text, self.pending = self.pending.split(b"\0", 1)
        return text.decode()

    def reply(self):
        """The next reply as a dict, or None when the service closed."""
        fields = {}
        try:
            while True:
                name = self.field()
                if not name:
                    return fields
                fields[name] = self.field()
        except EOFError:
            return None

    def closed_within(self, seconds):
        self.sock.settimeout(seconds)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


class TablegateCase(unittest.TestCase):

    def setUp(self):
        self.inst = MiniInstance(self, services=(), master_cf=MASTER_CF)
        self.users = os.path.join(self.inst.config_dir, "users")
        self.shared = os.path.join(self.inst.data_dir, "shared")
        self.inst.write_main_cf(
            local_recipient_maps=None,  # the default, which tablegate approves
            proxy_read_maps="$local_recipient_maps proxy:texthash:%s proxy:dbm:%s"
                            % (self.users, self.shared),
            proxy_write_maps="proxy:dbm:%s" % self.shared)
        self.write_users("alice alpha\nbob beta\n")
        self.inst.start()
        self.inst.require_log()

    def write_users(self, text):
        with open(self.users, "w") as f:
            f.write(text)
        past = time.time() - 10
        os.utime(self.users, (past, past))

    def drive(self, table, requests, write=False, flags=None):
        """The real proxy client over a table: dict_driver's answers."""
        argv = [DRIVER, "-c"] + (["-w"] if write else []) + (["-f", flags] if flags else [])
        env = clean_environment()
        env["MAIL_CONFIG"] = self.inst.config_dir
        r = subprocess.run(argv + [table], input="".join(q + "\n" for q in requests), env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines()

    def client(self, service="tablegate"):
        c = ProxyClient(self.inst.path("private", service))
        self.addCleanup(c.close)
        return c

    def pids(self, service):
        found = []
        # tablewrite leaves the master's session: look at its children.
        for pid in children_of(self.inst.proc.pid):
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if service.encode() in f.read().split(b"\0"):
                    found.append(pid)
        return found


class Lookups(TablegateCase):

    def test_approved_tables(self):
        self.assertEqual(self.drive("proxy:texthash:%s" % self.users, ["get alice", "get carol"]),
                         ["alice=alpha", "carol: not found"])
        # The default local recipient table, approved by default.
        self.assertEqual(self.drive("proxy:unix:passwd.byname", ["get " + MAIL_OWNER])[0]
                         .split(":")[0], MAIL_OWNER + "=" + MAIL_OWNER)
        # Repeated proxy prefixes name the table without them.
        c = self.client()
        self.assertEqual(c.request(("request", "lookup"),
                                   ("table", "proxy:proxy:texthash:%s" % self.users),
                                   ("flags", 0), ("key", "bob")),
                         {"status": str(STAT_OK), "value": "beta"})

    def test_refusals(self):
        inst = self.inst
        c = self.client()
        self.assertEqual(c.request(("request", "lookup"), ("table", "texthash:/etc/hostname"),
                                   ("flags", 0), ("key", "x")),
                         {"status": str(STAT_DENY), "value": ""})
        inst.wait_for_log('warning: request for unapproved table: "texthash:/etc/hostname"')
        inst.wait_for_log("warning: to approve this table for read-only access, list "
                          "proxy:texthash:/etc/hostname in main.cf:proxy_read_maps")
        update = [("request", "update"), ("table", "dbm:%s" % self.shared), ("flags", 0),
                  ("key", "k"), ("value", "v")]
        self.assertEqual(c.request(*update), {"status": str(STAT_DENY)})
        inst.wait_for_log("warning: refusing dbm:%s update request on non-tablewrite service"
                          % self.shared)
        self.assertEqual(c.request(("request", "delete"), ("table", "dbm:%s" % self.shared),
                                   ("flags", 0), ("key", "k")), {"status": str(STAT_DENY)})
        inst.wait_for_log("warning: refusing dbm:%s delete request on non-tablewrite service"
                          % self.shared)
        # Malformed requests: a name without a type, a bad function, an
        # unknown request name.
        self.assertEqual(c.request(("request", "lookup"), ("table", "nocolon"), ("flags", 0),
                                   ("key", "x")), {"status": str(STAT_BAD), "value": ""})
        self.assertEqual(c.request(("request", "sequence"),
                                   ("table", "texthash:%s" % self.users), ("flags", 0),
                                   ("function", 7)),
                         {"status": str(STAT_BAD), "key": "", "value": ""})
        self.assertEqual(c.request(("request", "list")), {"status": str(STAT_BAD)})
        inst.wait_for_log('warning: unrecognized request: "list", ignored')

    def test_stalled_client_is_dropped(self):
        c = self.client()
        self.assertEqual(c.request(("request", "open"), ("table", "texthash:%s" % self.users),
                                   ("flags", 0))["status"], str(STAT_OK))
        c.send(b"request\0lookup\0table\0")
        started = time.monotonic()
        self.assertTrue(c.closed_within(10))
        self.assertGreater(time.monotonic() - started, 0.5)


class Writes(TablegateCase):

    def test_update_and_delete_seen_by_a_direct_reader(self):
        table = "proxy:dbm:%s" % self.shared
        self.assertEqual(self.drive(table, ["put k1 v1", "put k2 v2", "put k1 v3", "del k2",
                                            "del k9"], write=True),
                         ["k1: success", "k2: success", "k1: success", "k2: success",
                          "k9: failed"])
        direct = subprocess.run([DRIVER, "dbm:%s" % self.shared], input="get k1\nget k2\n",
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(direct.stdout.splitlines(), ["k1=v3", "k2: not found"])
        # The read-only service sees the same table.
        self.assertEqual(self.drive(table, ["get k1"]), ["k1=v3"])

    def test_proxy_build(self):
        env = clean_environment()
        env["MAIL_CONFIG"] = self.inst.config_dir
        built = subprocess.run([MKMAP_DRIVER, "proxy", "dbm:%s" % self.shared],
                               input="alpha beta\ngamma delta epsilon\n", env=env,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(built.returncode, 0, built.stderr)
        direct = subprocess.run([DRIVER, "dbm:%s" % self.shared], input="get alpha\nget gamma\n",
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(direct.stdout.splitlines(), ["alpha=beta", "gamma=delta epsilon"])

    def test_open_tables_shared_by_equal_flags(self):
        self.drive("proxy:dbm:%s" % self.shared, ["put k v"], write=True)

        def opened(flags):
            c = self.client()
            reply = c.request(("request", "open"), ("table", "dbm:%s" % self.shared),
                              ("flags", flags))
            self.assertEqual(reply["status"], str(STAT_OK))
            return c

        def db_descriptors():
            total = 0
            for pid in self.pids("tablegate"):
                fd_dir = "/proc/%d/fd" % pid
                for fd in os.listdir(fd_dir):
                    try:
                        if os.readlink(os.path.join(fd_dir, fd)).startswith(self.shared):
                            total += 1
                    except OSError:
                        pass
            return total
        keep = [opened(0)]
        one = db_descriptors()
        keep.append(opened(0))
        self.assertEqual(db_descriptors(), one)
        keep.append(opened(DICT_FLAG_DEBUG))
        self.assertGreater(db_descriptors(), one)
        # The debug flag set is its own table: only its lookups are logged.
        c = keep[-1]
        c.request(("request", "lookup"), ("table", "dbm:%s" % self.shared),
                  ("flags", DICT_FLAG_DEBUG), ("key", "k"))
        self.inst.wait_for_log('dbm:%s lookup: "k" = "v"' % self.shared)

    def test_changed_table_restarts_only_tablegate(self):
        inst = self.inst
        table = "proxy:dbm:%s" % self.shared
        self.drive(table, ["put k v"], write=True)
        self.assertEqual(self.drive(table, ["get k"]), ["k=v"])
        reader, writer = self.pids("tablegate"), self.pids("tablewrite")
        self.assertEqual(len(writer), 1)
        # A rebuilt table: a new file under the same name.
        direct = subprocess.run([DRIVER, "-w", "dbm:%s.new" % self.shared], input="put k w\n",
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(direct.returncode, 0, direct.stderr)
        for suffix in ("", ".db", ".pag", ".dir"):
            if os.path.exists(self.shared + ".new" + suffix):
                os.chown(self.shared + ".new" + suffix, self.inst.owner.pw_uid,
                         self.inst.owner.pw_gid)
                os.rename(self.shared + ".new" + suffix, self.shared + suffix)
        self.drive(table, ["get k"])
        w = self.client("tablewrite")
        self.assertEqual(w.request(("request", "lookup"), ("table", "dbm:%s" % self.shared),
                                   ("flags", 0), ("key", "k")), {"status": "0", "value": "w"},
                         inst.log_text())
        inst.wait_for_log("table dbm:%s:" % self.shared)
        # The reader that saw the change went; the writer stays.
        wait_until(lambda: set(reader) - set(self.pids("tablegate")), what="a reader gone")
        self.assertEqual(self.pids("tablewrite"), writer)
        self.assertEqual(self.drive(table, ["get k"]), ["k=w"])
        self.assertFalse([r for r in inst.log.records if r[1] == writer[0]])


class ServiceName(unittest.TestCase):

    def test_other_service_name_is_fatal(self):
        inst = MiniInstance(self, services=(),
                            master_cf="tablegates unix - - n - - tablegate\n")
        inst.start()
        inst.require_log()
        try:
            ProxyClient(inst.path("private", "tablegates")).request(("request", "open"))
        except OSError:
            pass
        inst.wait_for_log("fatal: service name must be one of tablegate or tablewrite")


if __name__ == "__main__":
    unittest.main()
