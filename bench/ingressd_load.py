#!/usr/bin/python3
"""Load on the SMTP server in a private instance of the test harness
(needs root and the test accounts; build first).

N loopback sessions (1, 32 and 128) each send 10 messages of 1 KB, every
one with a unique Message-ID, pipelining MAIL, RCPT and DATA, then QUIT.
A ledger matches the "250 ... queued as" replies against the complete
queue files: none lost, none duplicated.

Reported, as the median of interleaved repetitions with its range:
  accept/commit  messages/s accepted against the durable-commit limit of
                 the same run: as many processes each doing create, write,
                 fsync, rename and a directory sync for as many files;
  CPU/message    over all the instance's processes (reaped ones included),
                 against the CPU of that baseline per file;
  PSS            per idle session after EHLO (128 sessions, smaps_rollup).

usage: bench/ingressd_load.py [--build DIR] [--repetitions R] [--messages M]
"""

import argparse
import asyncio
import os
import resource
import statistics
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

SESSIONS = (1, 32, 128)
MESSAGE_SIZE = 1024
HOST = "127.0.0.1"


class _Owner(unittest.TestCase):
    """Holds the instance's clean-ups (the harness wants a test case)."""

    def runTest(self):
        pass


def message(token):
    head = ("Message-ID: <%s@load.example.test>\r\nSubject: load %s\r\n\r\n" % (token, token))
    body = []
    size = len(head)
    while size < MESSAGE_SIZE - 3:
        line = "x" * min(70, MESSAGE_SIZE - 3 - size - 2)
        body.append(line + "\r\n")
        size += len(line) + 2
    return (head + "".join(body) + ".\r\n").encode()


async def reply(reader):
    """The lines of one reply; the last one decoded."""
    while True:
        line = await reader.readline()
        if not line:
            raise RuntimeError("connection closed")
        if line[3:4] != b"-":
            return line.decode().rstrip("\r\n")


async def session(port, name, messages, ledger):
    reader, writer = await asyncio.open_connection(HOST, port)
    await reply(reader)
    writer.write(b"EHLO load.example.test\r\n")
    await reply(reader)
    for n in range(messages):
        token = "%s.%d" % (name, n)
        writer.write(b"MAIL FROM:<load@example.test>\r\nRCPT TO:<sink@example.test>\r\nDATA\r\n")
        for expect in ("250", "250", "354"):
            text = await reply(reader)
            if not text.startswith(expect):
                raise RuntimeError("%s: %s" % (token, text))
        writer.write(message(token))
        text = await reply(reader)
        if not text.startswith("250 2.0.0 Ok: queued as "):
            raise RuntimeError("%s: %s" % (token, text))
        ledger[token] = text.rsplit(" ", 1)[1]
    writer.write(b"QUIT\r\n")
    await reply(reader)
    writer.close()


def accept_run(port, run, sessions, messages):
    """Wall seconds for the sessions; returns (seconds, ledger)."""
    ledger = {}

    async def main():
        await asyncio.gather(*(session(port, "%s.%d" % (run, s), messages, ledger)
                               for s in range(sessions)))

    began = time.perf_counter()
    asyncio.run(main())
    return time.perf_counter() - began, ledger


def check_ledger(inst, ledger):
    """Lost and duplicated messages among the complete queue files; the
    files are removed afterwards."""
    incoming = inst.path("incoming")
    found = {}
    for name in os.listdir(incoming):
        path = os.path.join(incoming, name)
        if os.stat(path).st_mode & 0o100:
            with open(path, "rb") as f:
                data = f.read()
            start = data.find(b"Message-ID: <") + len("Message-ID: <")
            token = data[start:data.find(b"@", start)].decode()
            found.setdefault(token, []).append(name)
        os.unlink(path)
    lost = sum(1 for token, qid in ledger.items() if found.get(token) != [qid])
    duplicated = sum(len(names) - 1 for names in found.values()) + \
        sum(1 for token in found if token not in ledger)
    return lost, duplicated


def instance_cpu(inst):
    """CPU seconds of the instance's processes and of those they reaped."""
    from mail_instance import proc_stat, session_members

    ticks = 0
    for pid in session_members(inst.proc.pid):
        fields = proc_stat(pid)
        if fields:
            ticks += sum(int(f) for f in fields[11:15])  # utime stime cutime cstime
    return ticks / os.sysconf("SC_CLK_TCK")


def commit_run(tool, directory, procs, count):
    """Wall seconds and CPU seconds of the durable-commit baseline."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run([tool, "files", directory, str(procs), str(count)], capture_output=True,
                         text=True, check=True, timeout=600)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    for name in os.listdir(directory):
        os.unlink(os.path.join(directory, name))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return float(out.stdout.strip()), cpu


def idle_pss(inst, port, sessions):
    """PSS in KB of each SMTP server process while sessions sit idle after
    EHLO."""

    async def main():
        conns = []
        for _ in range(sessions):
            reader, writer = await asyncio.open_connection(HOST, port)
            await reply(reader)
            writer.write(b"EHLO idle.example.test\r\n")
            await reply(reader)
            conns.append(writer)
        await asyncio.sleep(1)
        sizes = []
        for pid in inst.service_pids("ingressd"):
            try:
                with open("/proc/%d/smaps_rollup" % pid) as f:
                    for line in f:
                        if line.startswith("Pss:"):
                            sizes.append(int(line.split()[1]))
            except OSError:
                pass
        for writer in conns:
            writer.close()
        return sizes

    return asyncio.run(main())


def summary(values):
    return "%.2f (range %.2f-%.2f)" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--messages", type=int, default=10, help="messages per session")
    args = parser.parse_args()
    os.environ["VANTREL_BUILD_DIR"] = os.path.abspath(args.build)

    from mail_instance import free_port
    from mini_instance import MiniInstance

    limit = max(SESSIONS) + 10
    port = free_port()
    owner = _Owner()
    inst = MiniInstance(owner, main_cf={
        "ingressd_peername_lookup": "no",
        "ingressd_client_connection_count_limit": "0",
        "default_process_limit": str(limit),
    }, master_cf="%s:%d inet n - n - %d ingressd\n" % (HOST, port, limit))
    inst.start()
    baseline_dir = inst.path("bench")
    os.makedirs(baseline_dir)
    tool = inst.tool("cleanup_load")
    results = {n: {"ratio": [], "accept": [], "commit": [], "cpu": [], "cpu_ratio": []}
               for n in SESSIONS}
    lost = duplicated = 0
    try:
        # Warm-up: the master starts the server processes once.
        accept_run(port, "warm", max(SESSIONS), 1)
        check_ledger(inst, {})
        for rep in range(args.repetitions):
            for n in SESSIONS:
                count = n * args.messages
                cpu_before = instance_cpu(inst)
                seconds, ledger = accept_run(port, "r%d.n%d" % (rep, n), n, args.messages)
                time.sleep(0.2)  # let the last processes account their CPU
                cpu = instance_cpu(inst) - cpu_before
                miss, dup = check_ledger(inst, ledger)
                lost, duplicated = lost + miss, duplicated + dup
                commit_seconds, commit_cpu = commit_run(tool, baseline_dir, n, args.messages)
                r = results[n]
                r["accept"].append(count / seconds)
                r["commit"].append(count / commit_seconds)
                r["ratio"].append(commit_seconds / seconds)
                r["cpu"].append(1000 * cpu / count)
                r["cpu_ratio"].append(cpu / commit_cpu if commit_cpu > 0 else float("inf"))
        sizes = idle_pss(inst, port, max(SESSIONS))
    finally:
        inst.stop()
        owner.doCleanups()

    print("ledger: %d lost, %d duplicated" % (lost, duplicated))
    for n in SESSIONS:
        r = results[n]
        print("%3d session(s): accept/commit = %s; msgs/s accepted %.0f, commit %.0f; "
              "CPU %.2f ms/msg, CPU accept/commit = %s (medians)" % (
                  n, summary(r["ratio"]), statistics.median(r["accept"]),
                  statistics.median(r["commit"]), statistics.median(r["cpu"]),
                  summary(r["cpu_ratio"])))
    print("idle session PSS: median %d KB, max %d KB over %d server processes" % (
        statistics.median(sizes), max(sizes), len(sizes)))
    return 1 if lost or duplicated else 0


if __name__ == "__main__":
    sys.exit(main())
