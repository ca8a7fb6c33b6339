#!/usr/bin/python3
"""Messages per second relayed by the SMTP client: 8 clients post 1 KB
messages through the posting library into one instance, whose schedd and
smtp hand them to a second instance's ingressd on 127.0.0.2:25 (which only
queues them), until the first instance's queue is empty. Four relay cases:
1 and 50 recipients (one recipient expanded by a virtual alias), each with
PIPELINING used and with the keyword discarded by the client. Against the
same instance delivering the same postings (1 and 50 recipients) into
maildirs with the real local agent, measured interleaved in the same run.
After the timed runs, one traced run per relay case counts the reads of
the receiving ingressd processes on their client connections, per message.
Needs root and the test accounts; build first.

usage: bench/smtp_relay_load.py [--build DIR] [--repetitions R] [--messages N]
(N messages with one recipient, N/10 with 50; BENCH_WAIT_LIMIT bounds each
wait in seconds, BENCH_KEEP_TRACE keeps the last trace at that path.)
"""

import os
import re
import statistics
import subprocess
import time

from bench_support import Owner, message_arguments  # noqa: E402  (also puts tests/support on the path)
from deliver_load import forget_log  # noqa: E402

CLIENTS = 8
FANOUT = 50
CASES = [("1 rcpt, pipelining", "one%d@remote.test", 1),
         ("1 rcpt, no pipelining", "one%d@nopipe.test", 1),
         ("50 rcpt, pipelining", "fan%d@remote.test", FANOUT),
         ("50 rcpt, no pipelining", "fan%d@nopipe.test", FANOUT)]
# One smtp process relaying every message in turn shows a fixed stall per
# message (such as Nagle's algorithm holding the final dot) in its rate.
SINGLE = ("1 rcpt, one smtp process", "one%d@single.test", 1)
SMTP_LINES = ("smtp unix - - n - - smtp\n"
              "smtpnp unix - - n - - smtp -o smtp_discard_ehlo_keywords=pipelining\n"
              "smtp1 unix - - n - 1 smtp\n")


def write_table(inst, name, lines):
    path = inst.path(name)
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    os.chmod(path, 0o644)
    return path


def post(inst, rcpt_pattern, messages, tag):
    env = dict(os.environ, MAIL_CONFIG=inst.config_dir)
    r = subprocess.run([inst.tool("post_load"), "post", str(CLIENTS), str(messages // CLIENTS),
                        rcpt_pattern, tag], capture_output=True, text=True, timeout=1800, env=env)
    results = [line.split(" ", 1) for line in r.stdout.splitlines()[:-1]]
    if len(results) != messages // CLIENTS * CLIENTS or any(s != "0" for _, s in results):
        raise SystemExit("a posting failed: %s" % r.stderr.strip()[:500])
    return len(results)


def queue_empty(inst):
    return all(not os.listdir(inst.path(q)) for q in ("incoming", "active", "deferred"))


WAIT_LIMIT = float(os.environ.get("BENCH_WAIT_LIMIT", "1800"))


def wait(predicate, what, *instances):
    deadline = time.monotonic() + WAIT_LIMIT
    while not predicate():
        if time.monotonic() > deadline:
            logs = "\n".join(i.log_text()[-3000:] for i in instances)
            raise SystemExit("timed out waiting for %s\n%s" % (what, logs))
        time.sleep(0.02)


def relayed(first, second, pattern, messages, tag):
    """Messages per second from the first posting until the first
    instance's queue is empty and the second holds every message."""
    began = time.monotonic()
    total = post(first, pattern, messages, tag)
    wait(lambda: len(os.listdir(second.path("incoming"))) >= total and queue_empty(first),
         "the relay of %d messages" % total, first, second)
    wall = time.monotonic() - began
    for name in os.listdir(second.path("incoming")):
        os.unlink(second.path("incoming", name))
    return total / wall


def delivered(m, pattern, copies, messages, tag):
    began = time.monotonic()
    total = post(m.inst, pattern, messages, tag)
    wait(lambda: m.count() >= total * copies and queue_empty(m.inst),
         "the delivery of %d messages" % total, m.inst)
    wall = time.monotonic() - began
    m.clear_maildirs()
    return total / wall


def syscall_result(call):
    """The result of one strace line ("... = 12" or "... = -1 EAGAIN ...")."""
    _, sep, tail = call.rpartition(" = ")
    try:
        return int(tail.split()[0]) if sep else -1
    except (ValueError, IndexError):
        return -1


def reads_per_message(first, second, pattern, messages, tag):
    """read() calls of the second's ingressd processes on accepted
    connections, per message, from a traced run."""
    trace = second.path("strace.out")
    # The master for the ingressd processes it starts, and those running.
    pids = [second.pid_file_pid()] + second.service_pids("ingressd")
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=accept,accept4,read",
                               "-o", trace] + [a for pid in pids for a in ("-p", str(pid))],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)  # strace attaches before the first connection; not part of any timing
    relayed(first, second, pattern, messages, tag)
    tracer.terminate()
    tracer.wait(30)
    conns, pending, reads = {}, {}, 0
    with open(trace) as f:
        for line in f:
            pid, _, call = line.partition(" ")
            call = call.strip()
            resumed = re.match(r"<\.\.\. (\w+) resumed>", call)
            if resumed:
                name, fd = pending.pop(pid, (resumed.group(1), None))
                result = syscall_result(call)
            else:
                started = re.match(r"(\w+)\((\d+)", call)
                if not started:
                    continue
                name, fd = started.group(1), started.group(2)
                if call.endswith("<unfinished ...>"):
                    pending[pid] = (name, fd)
                    continue
                result = syscall_result(call)
            if name.startswith("accept") and result >= 0:
                conns[pid] = str(result)
            elif name == "read" and result > 0 and conns.get(pid) == fd:
                reads += 1
    if os.environ.get("BENCH_KEEP_TRACE"):
        os.replace(trace, os.environ["BENCH_KEEP_TRACE"])
    else:
        os.unlink(trace)
    return reads / (messages // CLIENTS * CLIENTS)


def main():
    args = message_arguments(2000)
    from maildir_accounts import MaildirInstance
    from mini_instance import MYHOSTNAME, MiniInstance

    owner = Owner()
    m = MaildirInstance(owner, accounts=CLIENTS, extra_master_cf=SMTP_LINES,
                        main_cf={"recipient_delimiter": "+", "default_process_limit": "100",
                                 "inet_interfaces": "127.0.0.1"})
    first = m.inst
    users = [u.pw_name for u in m.users]
    aliases = ["fan%d@remote.test %s" % (p, ", ".join("r%d@remote.test" % k for k in range(FANOUT)))
               for p in range(CLIENTS)]
    aliases += ["fan%d@nopipe.test %s" % (p, ", ".join("r%d@nopipe.test" % k
                                                        for k in range(FANOUT)))
                for p in range(CLIENTS)]
    aliases += ["lfan%d@%s %s" % (p, MYHOSTNAME, ", ".join("%s+%d@%s" % (users[p], k, MYHOSTNAME)
                                                          for k in range(FANOUT)))
                for p in range(CLIENTS)]
    virtual = write_table(first, "virtual", aliases)
    transport = write_table(first, "transport", ["remote.test smtp:[127.0.0.2]",
                                                 "nopipe.test smtpnp:[127.0.0.2]",
                                                 "single.test smtp1:[127.0.0.2]"])
    first.write_main_cf(virtual_alias_maps="texthash:" + virtual,
                        transport_maps="texthash:" + transport)
    first.private_network()
    m.start()
    subprocess.run(["nsenter", "--net=" + first.network_namespace(), "ip", "addr", "add",
                    "127.0.0.2/8", "dev", "lo"], check=True)
    second = MiniInstance(owner, services=("cleanup", "rewrited"),
                          main_cf={"myhostname": "mx.remote.test",
                                   "mydestination": "remote.test, nopipe.test, single.test",
                                   "inet_interfaces": "127.0.0.2", "local_recipient_maps": "",
                                   "ingressd_peername_lookup": "no", "hash_queue_names": "flush",
                                   "default_process_limit": "100"},
                          master_cf="127.0.0.2:25 inet n - n - - ingressd\n")
    second.join_network(first)
    second.start()
    owner.addCleanup(second.stop)
    owner.addCleanup(first.stop)
    local_cases = {1: ("%s%%d@%s" % (users[0][:-1], MYHOSTNAME), 1),
                   FANOUT: ("lfan%%d@%s" % MYHOSTNAME, FANOUT)}
    rates = {name: [] for name, _, _ in CASES}
    rates.update({"local %d" % n: [] for n in local_cases})
    rates[SINGLE[0]] = []
    try:
        for rep in range(args.repetitions):
            for name, pattern, rcpts in CASES:
                # A tenth as many messages with 50 recipients each.
                count = args.messages if rcpts == 1 else max(args.messages // 10, CLIENTS)
                rates[name].append(relayed(first, second, pattern, count, "r%d" % rep))
                if name.endswith(", no pipelining"):
                    local_pattern, copies = local_cases[rcpts]
                    rates["local %d" % rcpts].append(
                        delivered(m, local_pattern, copies, count, "l%d" % rep))
                forget_log(first)
                forget_log(second)
            rates[SINGLE[0]].append(relayed(first, second, SINGLE[1], args.messages // 10,
                                            "s%d" % rep))
            print("repetition %d: %s" % (rep, ", ".join(
                "%s %.0f" % (k, v[-1]) for k, v in rates.items())), flush=True)
        for name, pattern, rcpts in CASES:
            base = rates["local %d" % rcpts]
            ratios = [r / b for r, b in zip(rates[name], base)]
            print("%s: relayed/local = %.2f (range %.2f-%.2f); msgs/s relayed %.0f, local %.0f "
                  "(medians of %d)" % (name, statistics.median(ratios), min(ratios), max(ratios),
                                       statistics.median(rates[name]), statistics.median(base),
                                       args.repetitions))
        single = rates[SINGLE[0]]
        print("%s: msgs/s %.0f (range %.0f-%.0f), %.1f ms per message (median of %d)" % (
            SINGLE[0], statistics.median(single), min(single), max(single),
            1000 / statistics.median(single), args.repetitions))
        for name, pattern, rcpts in CASES:
            count = 200 if rcpts == 1 else CLIENTS * 5
            print("%s: receiving ingressd reads per message %.1f" % (
                name, reads_per_message(first, second, pattern, count, "t")), flush=True)
    finally:
        owner.doCleanups()


if __name__ == "__main__":
    main()
