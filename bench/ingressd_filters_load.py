#!/usr/bin/python3
"""RCPT latency of the SMTP server's outside judges, in a private instance
of the test harness with cleanup and rewrited and its own network (needs
root, dnsmasq and python3-milter; build first).

Services of one instance differ only in what judges a recipient: nothing
beyond reject_unauth_destination (the baseline), five DNS block lists
(dnsmasq answers; every client address is listed nowhere), one policy
server (a scripted server on a unix socket that answers DUNNO), and one
mail filter (python3-milter, continuing every event). Each service has a
single server process. A session sends EHLO and MAIL FROM, then times
one RCPT TO round trip; the judges take turns, one session each. For the lists, "cold" sessions come from a client
address that the process has not yet seen (five DNS lookups), "warm"
sessions from one it has (cached answers).

Reported, as the median of interleaved repetitions with its range: the
median RCPT latency of each judge over the baseline's of the same
repetition.

usage: bench/ingressd_filters_load.py [--build DIR] [--repetitions R] [--count M]
"""

import os
import statistics
import threading
import time

from bench_support import Owner, load_arguments

HOST = "mx.example.test"
LISTS = ["bl%d.example" % n for n in range(5)]


def policy_server(path):
    """A policy server that answers every request with DUNNO."""
    from attr_peer import listen_unix

    def serve(conn):
        def run():
            data = b""
            with conn:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                    while b"\n\n" in data:
                        _, data = data.split(b"\n\n", 1)
                        conn.sendall(b"action=DUNNO\n\n")
        threading.Thread(target=run, daemon=True).start()

    return listen_unix(path, 16, serve)


class Judges:
    def __init__(self, owner):
        from dns_peer import DnsPeer
        from mail_instance import free_port
        from milter_fixture import MilterFilter
        from mini_instance import MiniInstance

        self.ports = {name: free_port() for name in ("none", "lists", "policy", "filter")}
        self.inst = MiniInstance(owner, main_cf={
            "myhostname": HOST, "notify_classes": "", "local_recipient_maps": "",
            "ingressd_peername_lookup": "no", "max_use": "100000",
            "ingressd_client_connection_count_limit": "0",
        }, master_cf="".join(
            "127.0.0.1:%d inet n - n - 1 ingressd -o ingressd_recipient_restrictions=$%s_rcpt %s\n"
            % (port, name, "-o ingressd_milters=$filter_endpoint" if name == "filter" else "")
            for name, port in self.ports.items()), hosts="127.0.0.1 localhost\n")
        self.filter = MilterFilter(self.inst.path(), {}, name="bench")
        self.filter.__enter__()
        owner.addCleanup(self.filter.__exit__, None, None, None)
        os.chmod(self.filter.socket_path, 0o666)
        policy = self.inst.path("policy.sock")
        owner.addCleanup(policy_server(policy).close)
        self.inst.write_main_cf(
            none_rcpt="reject_unauth_destination",
            lists_rcpt=", ".join("reject_rbl_client " + d for d in LISTS) +
            ", reject_unauth_destination",
            policy_rcpt="check_policy_service unix:%s, reject_unauth_destination" % policy,
            filter_rcpt="reject_unauth_destination", filter_endpoint=self.filter.endpoint)
        self.dns = DnsPeer(self.inst, ["address=/listed.bl0.example/127.0.0.2"], local=LISTS)
        self.inst.start()
        self.dns.start()
        self.next_source = 1

    def fresh_source(self):
        """A client address no server process has seen: 127.1.x.y."""
        n = self.next_source
        self.next_source += 1
        return "127.1.%d.%d" % (n // 250, n % 250 + 1)

    def rcpt_latency(self, name, source):
        from smtp_client import RawClient
        c = RawClient(None, sock=self.dns.connect(("127.0.0.1", self.ports[name]), source=source))
        try:
            c.reply()
            c.command("EHLO load.example")
            c.command("MAIL FROM:<load@example.test>")
            began = time.perf_counter()
            reply = c.command("RCPT TO:<user@%s>" % HOST)[-1]
            spent = time.perf_counter() - began
            if not reply.startswith("250"):
                raise RuntimeError(reply)
            c.command("QUIT")
        finally:
            c.close()
        return spent


def main():
    args = load_arguments(count=20)
    owner = Owner()
    judges = Judges(owner)
    try:
        warm = "127.0.0.9"
        for name in judges.ports:  # each service's process starts once
            judges.rcpt_latency(name, warm)
        cases = [("5 lists cold", lambda: judges.rcpt_latency("lists", judges.fresh_source())),
                 ("5 lists warm", lambda: judges.rcpt_latency("lists", warm)),
                 ("policy", lambda: judges.rcpt_latency("policy", warm)),
                 ("filter", lambda: judges.rcpt_latency("filter", warm))]
        ratios = {name: [] for name, _ in cases}
        medians = {name: [] for name, _ in cases + [("none", None)]}
        for _ in range(args.repetitions):
            # One sample of each in turn, so that drift of the machine
            # meets every judge alike.
            samples = {name: [] for name in medians}
            for _ in range(args.count):
                samples["none"].append(judges.rcpt_latency("none", warm))
                for name, run in cases:
                    samples[name].append(run())
            base = statistics.median(samples["none"])
            medians["none"].append(base)
            for name, _ in cases:
                latency = statistics.median(samples[name])
                medians[name].append(latency)
                ratios[name].append(latency / base)
        for name, _ in cases:
            r = ratios[name]
            print("RCPT latency %s/none = %.2f (range %.2f-%.2f); median %.3f ms vs %.3f ms" % (
                name, statistics.median(r), min(r), max(r),
                1000 * statistics.median(medians[name]), 1000 * statistics.median(medians["none"])))
    finally:
        judges.inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
