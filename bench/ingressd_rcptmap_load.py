#!/usr/bin/python3
"""RCPT cost of the SMTP server's default recipient check, in a private
instance of the test harness with cleanup, rewrited and tablegate (needs
root and the test accounts; build first).

Three ingressd services of one instance differ only in
local_recipient_maps: the default system account table through tablegate
("proxy:unix:passwd.byname"), the same table opened directly
("unix:passwd.byname"), and none (empty: no check). Each of C clients
sends MAIL FROM and --count RCPT TO commands, pipelined, to a local
account with a different address extension each (so that every one is
resolved and looked up anew), then QUIT.

Reported, as the median of interleaved repetitions with its range: RCPT
commands per second, each check against no check.

usage: bench/ingressd_rcptmap_load.py [--build DIR] [--repetitions R] [--count M]
"""

import asyncio
import time

from bench_support import Owner, load_arguments, print_rate_ratios

HOST = "127.0.0.1"
DOMAIN = "mx.example.test"
ACCOUNT = "root"


async def reply(reader):
    while True:
        line = await reader.readline()
        if not line:
            raise RuntimeError("connection closed")
        if line[3:4] != b"-":
            return line.decode().rstrip("\r\n")


async def session(port, name, count):
    reader, writer = await asyncio.open_connection(HOST, port)
    await reply(reader)
    writer.write(b"EHLO load.example.test\r\n")
    await reply(reader)
    writer.write(b"MAIL FROM:<load@example.test>\r\n")
    await reply(reader)
    writer.write("".join("RCPT TO:<%s+%s.%d@%s>\r\n" % (ACCOUNT, name, n, DOMAIN)
                         for n in range(count)).encode())
    for _ in range(count):
        text = await reply(reader)
        if not text.startswith("250"):
            raise RuntimeError(text)
    writer.write(b"QUIT\r\n")
    await reply(reader)
    writer.close()


runs = [0]


def rcpt_run(port, clients, count):
    """RCPT commands per second of clients sessions."""
    runs[0] += 1

    async def main():
        await asyncio.gather(*(session(port, "r%d.%d" % (runs[0], c), count)
                               for c in range(clients)))

    began = time.perf_counter()
    asyncio.run(main())
    return clients * count / (time.perf_counter() - began)


def main():
    args = load_arguments(count=200)

    from mail_instance import free_port
    from mini_instance import MiniInstance
    owner = Owner()
    ports = {"tablegate": free_port(), "direct": free_port(), "none": free_port()}
    maps = {"tablegate": "proxy:unix:passwd.byname", "direct": "unix:passwd.byname", "none": ""}
    inst = MiniInstance(owner, services=("cleanup", "rewrited", "tablegate"), main_cf={
        "myhostname": DOMAIN, "ingressd_peername_lookup": "no", "max_use": "100000",
        "ingressd_client_connection_count_limit": "0", "recipient_delimiter": "+",
        "alias_maps": "",
    }, master_cf="".join("%s:%d inet n - n - 16 ingressd -o local_recipient_maps=%s\n" %
                         (HOST, ports[k], maps[k]) for k in ports),
        hosts="%s localhost\n" % HOST)
    inst.bind_file("/etc/resolv.conf", "nameserver 127.0.0.1\n")
    inst.start()
    try:
        for port in ports.values():
            rcpt_run(port, 8, 5)  # the master starts the server processes once
        for kind in ("tablegate", "direct"):
            print_rate_ratios(lambda clients: rcpt_run(ports[kind], clients, args.count),
                              lambda clients: rcpt_run(ports["none"], clients, args.count),
                              (kind, "no check"), args.repetitions)
    finally:
        inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
