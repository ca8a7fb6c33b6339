"""inet_addr_local() finds the same interface addresses and netmasks as
the ip command."""

import ipaddress
import os
import shutil
import subprocess
import unittest

TOOL = os.path.join(os.environ.get("VANTREL_BUILD_DIR", "build"), "tools", "ifaddrs_dump")


def prefix_length(mask):
    """The prefix length of a netmask written as an address."""
    mask = ipaddress.ip_address(mask)
    bits = mask.max_prefixlen
    value = int(mask)
    length = bits - (~value & ((1 << bits) - 1)).bit_length()
    if value != ((1 << bits) - 1) ^ ((1 << (bits - length)) - 1):
        raise AssertionError("netmask %s is not a prefix" % mask)
    return length


def addresses_from_tool():
    r = subprocess.run([TOOL], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("ifaddrs_dump failed: %s" % r.stderr)
    found = set()
    for line in r.stdout.splitlines():
        addr, mask = line.split()
        found.add(ipaddress.ip_interface("%s/%d" % (addr, prefix_length(mask))))
    return r.stdout, found


def addresses_from_ip():
    r = subprocess.run(["ip", "-o", "addr", "show"], capture_output=True, text=True,
                       timeout=30, check=True)
    found = set()
    for line in r.stdout.splitlines():
        fields = line.split()
        if len(fields) < 4 or fields[2] not in ("inet", "inet6"):
            continue
        iface = ipaddress.ip_interface(fields[3])
        if not iface.ip.is_unspecified:
            found.add(iface)
    return found


@unittest.skipUnless(shutil.which("ip"), "the ip command is not installed")
class InterfacesTest(unittest.TestCase):
    def test_same_addresses_and_netmasks_as_ip(self):
        text, tool = addresses_from_tool()
        self.assertEqual(tool, addresses_from_ip())
        # Every address appears once, each with its own netmask.
        self.assertEqual(len(text.splitlines()), len(tool))
        self.assertIn(ipaddress.ip_interface("127.0.0.1/8"), tool)

    def test_verbose_counts_per_family(self):
        r = subprocess.run([TOOL, "-v"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        v4 = sum(1 for line in r.stdout.splitlines() if ":" not in line.split()[0])
        self.assertIn("inet_addr_local: configured %d IPv4 addresses" % v4, r.stderr)


if __name__ == "__main__":
    unittest.main()
