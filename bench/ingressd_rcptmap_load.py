#!/usr/bin/python3
"""Cost of the SMTP server's implicit recipient check, in a private instance
of the test harness with cleanup, rewrited and tablegate (needs root; build
first).

Three ingressd services of one instance differ only in
local_recipient_maps: the default ("proxy:unix:passwd.byname
$alias_maps", every lookup a request to tablegate), the password table
opened in the server itself ("unix:passwd.byname"), and no table (no
check). Each of C clients sends MAIL FROM and --count RCPT TO commands,
pipelined, for local accounts of the host (root, daemon, bin, sys,
nobody, in turn), then QUIT.

Reported, as the median of interleaved repetitions with its range: RCPT
commands per second of each table against no check, for 1 and 8 clients.

usage: bench/ingressd_rcptmap_load.py [--build DIR] [--repetitions R] [--count M]
"""

import asyncio
import statistics
import time

from bench_support import Owner, load_arguments, rcpt_session

HOST = "127.0.0.1"
DOMAIN = "mx.example.test"
ACCOUNTS = ("root", "daemon", "bin", "sys", "nobody")
VARIANTS = (("through tablegate", "proxy:unix:passwd.byname"),
            ("opened directly", "unix:passwd.byname"),
            ("no check", ""))


async def session(port, count):
    await rcpt_session(HOST, port, ["%s@%s" % (ACCOUNTS[n % len(ACCOUNTS)], DOMAIN)
                                    for n in range(count)])


def rcpt_run(port, clients, count):
    """RCPT commands per second of clients sessions."""

    async def main():
        await asyncio.gather(*(session(port, count) for _ in range(clients)))

    began = time.perf_counter()
    asyncio.run(main())
    return clients * count / (time.perf_counter() - began)


def main():
    args = load_arguments(count=200)

    from mail_instance import free_port
    from mini_instance import MiniInstance
    owner = Owner()
    ports = [free_port() for _ in VARIANTS]
    master_cf = "".join(
        "%s:%d inet n - n - 16 ingressd -o local_recipient_maps=%s\n" % (HOST, port, maps)
        for port, (_, maps) in zip(ports, VARIANTS))
    inst = MiniInstance(owner, services=("cleanup", "rewrited", "tablegate"), main_cf={
        "myhostname": DOMAIN, "ingressd_peername_lookup": "no", "max_use": "100000",
        "ingressd_client_connection_count_limit": "0", "alias_maps": "",
        "local_recipient_maps": None,  # the default, which tablegate approves
    }, master_cf=master_cf, hosts="%s localhost\n" % HOST)
    inst.bind_file("/etc/resolv.conf", "nameserver 127.0.0.1\n")
    inst.start()
    try:
        for port in ports:
            rcpt_run(port, 8, 5)  # the master starts the server processes once
        for clients in (1, 8):
            rates = {name: [] for name, _ in VARIANTS}
            for _ in range(args.repetitions):
                for port, (name, _) in zip(ports, VARIANTS):
                    rates[name].append(rcpt_run(port, clients, args.count))
            base = rates["no check"]
            for name, _ in VARIANTS[:-1]:
                ratios = [r / b for r, b in zip(rates[name], base)]
                print("%d client(s): %s/no check = %.2f (range %.2f-%.2f); RCPT/s %.0f vs %.0f "
                      "(medians)" % (clients, name, statistics.median(ratios), min(ratios),
                                     max(ratios), statistics.median(rates[name]),
                                     statistics.median(base)))
    finally:
        inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
