#!/usr/bin/python3
"""RCPT evaluation cost of the SMTP server's restrictions, in a private
instance of the test harness with cleanup and rewrited (needs root and the
test accounts; build first).

Two ingressd services of one instance differ only in their recipient
restrictions: the default list ("permit_mynetworks,
reject_unauth_destination"), and a list of 20 restrictions over large
tables (cidr with 1000 networks, texthash with 5000 keys, regexp with 100
rules) and a restriction class, which permits only at its end. Each of C
clients sends MAIL FROM and --count RCPT TO commands, pipelined, for
addresses that are all different (every one costs the server a rewrite
and a resolve request at rewrited, either way), then QUIT.

Reported, as the median of interleaved repetitions with its range: RCPT
commands per second, 20 restrictions against the default list.

usage: bench/ingressd_restrict_load.py [--build DIR] [--repetitions R] [--count M]
"""

import asyncio
import os
import time

from bench_support import Owner, load_arguments, print_rate_ratios, rcpt_session

HOST = "127.0.0.1"
DOMAIN = "mx.example.test"

HEAVY = ("check_client_access cidr:$config/big.cidr, check_helo_access texthash:$config/big, "
         "check_sender_access texthash:$config/big, reject_unauth_pipelining, "
         "check_recipient_access texthash:$config/big, check_recipient_access regexp:$config/rx, "
         "reject_multi_recipient_bounce, heavy_class, "
         "check_client_access texthash:$config/big, check_helo_access cidr:$config/big.cidr, "
         "warn_if_reject check_sender_access regexp:$config/rx, "
         "check_recipient_access cidr:$config/big.cidr, permit_mynetworks, "
         "reject_unauth_destination")
CLASS = ("check_recipient_access texthash:$config/big, check_sender_access texthash:$config/big, "
         "check_helo_access regexp:$config/rx, reject_unauth_pipelining, "
         "check_client_access regexp:$config/rx, defer_if_reject")


async def session(port, name, count):
    await rcpt_session(HOST, port, ["%s.%d@%s" % (name, n, DOMAIN) for n in range(count)])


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
    light, heavy = free_port(), free_port()
    inst = MiniInstance(owner, main_cf={
        "myhostname": DOMAIN, "ingressd_peername_lookup": "no", "max_use": "100000",
        "ingressd_client_connection_count_limit": "0",
        "ingressd_restriction_classes": "heavy_class",
    }, master_cf=("%s:%d inet n - n - 16 ingressd\n" % (HOST, light) +
                  "%s:%d inet n - n - 16 ingressd -o ingressd_recipient_restrictions="
                  "$heavy_restrictions\n" % (HOST, heavy)), hosts="%s localhost\n" % HOST)
    inst.bind_file("/etc/resolv.conf", "nameserver 127.0.0.1\n")
    config = inst.config_dir
    inst._write_config("big", "".join("key%d.example REJECT\n" % n for n in range(5000)))
    inst._write_config("big.cidr", "".join("10.%d.%d.0/24 REJECT\n" % (n // 256, n % 256)
                                           for n in range(1000)))
    inst._write_config("rx", "".join("/^nomatch%d\\./ REJECT\n" % n for n in range(100)))
    inst.write_main_cf(heavy_restrictions=HEAVY.replace("$config", config),
                       heavy_class=CLASS.replace("$config", config))
    inst.start()
    try:
        for port in (light, heavy):
            rcpt_run(port, 8, 5)  # the master starts the server processes once
        print_rate_ratios(lambda clients: rcpt_run(heavy, clients, args.count),
                          lambda clients: rcpt_run(light, clients, args.count),
                          ("20 restrictions", "default list"), args.repetitions)
    finally:
        inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
