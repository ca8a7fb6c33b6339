#!/usr/bin/python3
"""Cost of AUTH in the SMTP server, in a private instance of the test
harness with cleanup and rewrited (needs root, the test accounts and
saslpasswd2; Dovecot optional; build first).

Three ingressd services of one instance: one with AUTH on the Cyrus SASL
library (sasldb), one with AUTH through Dovecot's authentication service
(when dovecot is installed), one without AUTH. Each of C clients opens
--count sessions in turn: greeting, EHLO, AUTH PLAIN with an initial
response (not on the plain service), QUIT.

Reported, as the median of interleaved repetitions with its range:
sessions per second, AUTH PLAIN sessions against EHLO-and-QUIT sessions.

usage: bench/ingressd_auth_load.py [--build DIR] [--repetitions R] [--count M]
"""

import asyncio
import base64
import os
import shutil
import subprocess
import time

from bench_support import Owner, load_arguments, print_rate_ratios, smtp_reply

HOST = "127.0.0.1"
DOMAIN = "mx.example.test"
USER, PASSWORD = "loaduser", "load-password"
AUTH = ("AUTH PLAIN %s\r\n" % base64.b64encode(
    ("\0%s\0%s" % (USER, PASSWORD)).encode()).decode()).encode()


async def sessions(port, count, auth):
    for _ in range(count):
        reader, writer = await asyncio.open_connection(HOST, port)
        await smtp_reply(reader)
        writer.write(b"EHLO load.example.test\r\n")
        await smtp_reply(reader)
        if auth:
            writer.write(AUTH)
            text = await smtp_reply(reader)
            if not text.startswith("235"):
                raise RuntimeError(text)
        writer.write(b"QUIT\r\n")
        await smtp_reply(reader)
        writer.close()


def session_run(port, clients, count, auth):
    """Sessions per second of clients clients."""
    async def main():
        await asyncio.gather(*(sessions(port, count, auth) for _ in range(clients)))

    began = time.perf_counter()
    asyncio.run(main())
    return clients * count / (time.perf_counter() - began)


def main():
    args = load_arguments(count=50)

    from mail_instance import free_port
    from mini_instance import MiniInstance
    owner = Owner()
    cyrus, dovecot, plain = free_port(), free_port(), free_port()
    inst = MiniInstance(owner, main_cf={
        "myhostname": DOMAIN, "ingressd_peername_lookup": "no", "max_use": "100000",
        "ingressd_client_connection_count_limit": "0", "ingressd_sasl_auth_enable": "yes",
    }, master_cf=("%s:%d inet n - n - 8 ingressd\n" % (HOST, cyrus) +
                  "%s:%d inet n - n - 8 ingressd -o ingressd_sasl_type=dovecot "
                  "-o ingressd_sasl_path=$dovecot_socket\n" % (HOST, dovecot) +
                  "%s:%d inet n - n - 8 ingressd -o ingressd_sasl_auth_enable=no\n"
                  % (HOST, plain)))
    root, conf = inst.root, inst.config_dir
    sasldb = os.path.join(conf, "sasldb2")
    with open(os.path.join(conf, "ingressd.conf"), "w") as f:
        f.write("pwcheck_method: auxprop\nauxprop_plugin: sasldb\nsasldb_path: %s\n"
                "mech_list: PLAIN\n" % sasldb)
    subprocess.run(["saslpasswd2", "-f", sasldb, "-c", "-p", "-u", DOMAIN, USER],
                   input=PASSWORD.encode(), check=True)
    os.chown(sasldb, inst.owner.pw_uid, inst.owner.pw_gid)
    inst.write_main_cf(cyrus_sasl_config_path=conf,
                       dovecot_socket=os.path.join(root, "auth-client"))
    daemon = None
    if shutil.which("dovecot"):
        from dovecot_auth import DovecotAuth
        daemon = DovecotAuth(root, {USER: PASSWORD}, mechanisms="plain")
        daemon.start()
    inst.start()
    try:
        ports = [(cyrus, "AUTH PLAIN (Cyrus sasldb)")]
        if daemon:
            ports.append((dovecot, "AUTH PLAIN (Dovecot)"))
        for port, _ in ports:
            session_run(port, 8, 2, True)  # the master starts the server processes once
        session_run(plain, 8, 2, False)
        for port, name in ports:
            print_rate_ratios(lambda clients: session_run(port, clients, args.count, True),
                              lambda clients: session_run(plain, clients, args.count, False),
                              (name, "EHLO and QUIT"), args.repetitions)
    finally:
        inst.stop()
        if daemon:
            daemon.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
