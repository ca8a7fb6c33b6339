"""Loadable table types (dbm, nis, nisplus, pcre): a server maps a type's
module and its libraries only once it opens a table of that type; every
program that opens tables provides what the modules call; a module that
cannot be loaded is the error of a type that does not exist, with the
reason logged, in a service and in a command, never a crash."""

import os
import re
import socket
import subprocess
import unittest

from mail_instance import BIN_DIR, TOOLS_DIR, free_port
from mini_instance import MiniInstance
from smtp_client import RawClient

MODULES = ("dict_dbm.so", "dict_nis.so", "dict_nisplus.so", "dict_pcre.so")
# What the modules bring with them; an idle server maps none of it.
TABLE_LIBRARIES = ("libpcre", "libnsl", "libtirpc", "libgdbm", "libkrb5", "libgssapi")
RULES = "/^127\\.0\\.0\\.1$/ 550 5.7.1 pcre says no\n"


def dynamic_symbols(path, defined):
    out = subprocess.run(["nm", "-D", "--defined-only" if defined else "--undefined-only", path],
                         capture_output=True, text=True, check=True).stdout
    # Weak references ("w") may stay unresolved.
    return {line.split()[-1] for line in out.splitlines()
            if line.strip() and (defined or line.split()[-2] == "U")}


def is_elf(path):
    """A program: an ELF file that is not one of the modules."""
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF" and not path.endswith(".so")


def needed_libraries(path):
    """The paths of the shared libraries path loads, as ldd finds them."""
    out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    return [line.split("=>")[1].split()[0] for line in out.splitlines()
            if "=>" in line and "/" in line.split("=>")[1]]


def mapped_files(pid):
    with open("/proc/%d/maps" % pid) as f:
        return {os.path.basename(line.split()[5]) for line in f if len(line.split()) > 5}


class ModuleSymbols(unittest.TestCase):

    def test_programs_provide_what_the_modules_call(self):
        # A module calls the utility library of the program that loads it:
        # each program that opens tables must export every such function.
        wanted = {}
        for module in MODULES:
            path = os.path.join(BIN_DIR, module)
            provided = set()
            for lib in needed_libraries(path):
                provided |= dynamic_symbols(lib, defined=True)
            wanted[module] = {s for s in dynamic_symbols(path, defined=False)
                              if "@" not in s and s not in provided
}
            self.assertTrue(wanted[module], module)
        programs = [os.path.join(d, name) for d in (BIN_DIR, TOOLS_DIR)
                    for name in sorted(os.listdir(d)) if is_elf(os.path.join(d, name))]
        checked = 0
        for program in programs:
            exported = dynamic_symbols(program, defined=True)
            if not any("dict_open3" in s for s in exported):
                continue
            checked += 1
            for module, symbols in wanted.items():
                with self.subTest(program=os.path.basename(program), module=module):
                    self.assertEqual(symbols - exported, set())
        self.assertGreater(checked, 10)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ModuleLoading(unittest.TestCase):

    def start(self, **settings):
        """An instance with the server on a port; "$rules" in a setting
        names a pcre table that rejects 127.0.0.1."""
        self.port = free_port()
        self.inst = MiniInstance(self, main_cf={"ingressd_peername_lookup": "no"},
                                 master_cf="127.0.0.1:%d inet n - n - - ingressd\n" % self.port)
        self.rules = os.path.join(self.inst.config_dir, "client.pcre")
        self.inst._write_config("client.pcre", RULES)
        self.inst.write_main_cf(**{k: v.replace("$rules", self.rules)
                                   for k, v in settings.items()})
        return self.inst

    def session(self):
        """A client after EHLO, and the server process that serves it."""
        c = RawClient(self.port)
        self.addCleanup(c.close)
        c.reply()
        self.assertEqual(c.command("EHLO client.test")[-1][:3], "250")
        pids = self.inst.service_pids("ingressd")
        self.assertEqual(len(pids), 1)
        return c, pids[0]

    def test_server_maps_a_module_only_for_its_tables(self):
        self.start().start()
        _, pid = self.session()
        mapped = mapped_files(pid)
        self.assertEqual({m for m in MODULES if m in mapped}, set())
        self.assertEqual({lib for lib in TABLE_LIBRARIES for name in mapped
                          if name.startswith(lib + ".")}, set())

    def test_pcre_table_in_a_server(self):
        self.start(ingressd_client_restrictions="check_client_access pcre:$rules").start()
        c, pid = self.session()
        self.assertEqual(c.command("MAIL FROM:<a@example.test>")[-1], "250 2.1.0 Ok")
        self.assertEqual(c.command("RCPT TO:<b@example.test>")[-1],
                         "550 5.7.1 <unknown[127.0.0.1]>: Client host rejected: pcre says no")
        mapped = mapped_files(pid)
        self.assertIn("dict_pcre.so", mapped)
        self.assertTrue(any(name.startswith("libpcre.") for name in mapped), mapped)
        self.assertFalse(any(name.startswith(("libnsl.", "libgdbm")) for name in mapped), mapped)

    def test_missing_module_in_a_server_and_a_command(self):
        # As with a type that does not exist: the server, which opens its
        # restriction tables at start-up, ends there with the reason.
        inst = self.start(ingressd_client_restrictions="check_client_access pcre:$rules")
        module = os.path.join(inst.daemon_dir, "dict_pcre.so")
        os.unlink(module)
        inst.start()
        inst.require_log()
        c = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        self.addCleanup(c.close)
        inst.wait_for_log("warning: cannot load the pcre table module %s: " % module)
        inst.wait_for_log("fatal: unsupported dictionary type: pcre")
        inst.wait_for_log(re.compile(r"warning: process \S+/ingressd pid \d+ exit status 1$"))

        r = inst.run_as("root", [os.path.join(inst.daemon_dir, "mapgen"), "-c",
                                 inst.config_dir, "-q", "127.0.0.1", "pcre:" + self.rules])
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 1, err)
        self.assertIn("cannot load the pcre table module %s: " % module, err)
        self.assertIn("fatal: unsupported dictionary type: pcre", err)


if __name__ == "__main__":
    unittest.main()
