#!/usr/bin/python3
"""Load on the SMTP server in a private instance of the test harness with
the queue manager and the local delivery agent (needs root and the test
accounts; build first).

N loopback sessions (32 and 128) share M messages of 1 KB (16000 by
default, so that a case runs for seconds), every one with a unique
Message-ID, pipelining MAIL, RCPT and DATA, then QUIT, to one account
whose mailbox is a maildir. A ledger matches the "250 ... queued as"
replies against the maildir's messages: none lost, none duplicated.

Reported, as the median of interleaved repetitions with its range, the
first repetition apart from the later ones (those run on queue and
maildir directories that grew and were emptied):
  accept/commit  messages/s accepted (last 250) against the durable-commit
                 loop of the same repetition: 32 processes each doing
                 create, write, fsync, rename and a directory sync for
                 their share of M files;
  e2e/commit     messages/s delivered (last maildir file) against the same
                 loop;
  delivered/accepted  the two rates of the run;
  lag            seconds from the last 250 to the last delivery;
  active         the largest number of files in the active queue, sampled
                 every 50 ms, and the congestion warnings schedd logged;
  CPU/message    over all the instance's processes (reaped ones included),
                 against the CPU of that baseline per file;
  PSS            per idle session after EHLO (128 sessions, smaps_rollup).

The delivered messages and the baseline's files are moved out of their
directories into one directory of the instance, removed with it at the
end: the directories grow and are emptied as before, but no case runs in
the wake of thousands of removals by the bench itself (on a file system
without a journal, ext4's inode allocator steps one by one over inodes
freed in the last half minute, under the lock of the directory it creates
in); a full run keeps about 1.3 GB of them until the end.
INGRESSD_LOAD_REMOVE_AT_ONCE=1 in the environment removes them at once
instead.

usage: bench/ingressd_load.py [--build DIR] [--repetitions R] [--messages M]
INGRESSD_LOAD_MAIN_CF="hash_queue_names=incoming, active, deferred, defer"
in the environment sets main.cf parameters of the instance (";" or a
newline between settings).
"""

import asyncio
import collections
import os
import resource
import statistics
import subprocess
import sys
import threading
import time

from bench_support import Owner, message_arguments, smtp_reply, with_idle_smtp_sessions

SESSIONS = (32, 128)
BASELINE_PROCS = 32
CLOG_WARNING = "active queue entries"
MESSAGE_SIZE = 1024
HOST = "127.0.0.1"


def message(token):
    head = ("Message-ID: <%s@load.example.test>\r\nSubject: load %s\r\n\r\n" % (token, token))
    body = []
    size = len(head)
    while size < MESSAGE_SIZE - 3:
        line = "x" * min(70, MESSAGE_SIZE - 3 - size - 2)
        body.append(line + "\r\n")
        size += len(line) + 2
    return (head + "".join(body) + ".\r\n").encode()


async def session(port, name, messages, rcpt, ledger, last_reply):
    reader, writer = await asyncio.open_connection(HOST, port)
    await smtp_reply(reader)
    writer.write(b"EHLO load.example.test\r\n")
    await smtp_reply(reader)
    group = ("MAIL FROM:<load@example.test>\r\nRCPT TO:<%s>\r\nDATA\r\n" % rcpt).encode()
    for n in range(messages):
        token = "%s.%d" % (name, n)
        writer.write(group)
        for expect in ("250", "250", "354"):
            text = await smtp_reply(reader)
            if not text.startswith(expect):
                raise RuntimeError("%s: %s" % (token, text))
        writer.write(message(token))
        text = await smtp_reply(reader)
        if not text.startswith("250 2.0.0 Ok: queued as "):
            raise RuntimeError("%s: %s" % (token, text))
        ledger[token] = text.rsplit(" ", 1)[1]
        last_reply[0] = max(last_reply[0], time.time())
    writer.write(b"QUIT\r\n")
    await smtp_reply(reader)
    writer.close()


def accept_run(port, run, sessions, messages, rcpt):
    """Returns (wall clock at the start, wall clock of the last 250, ledger);
    the sessions share messages."""
    ledger = {}
    last_reply = [0.0]

    async def main():
        await asyncio.gather(*(session(port, "%s.%d" % (run, s),
                                       messages // sessions + (s < messages % sessions), rcpt,
                                       ledger, last_reply)
                               for s in range(sessions)))

    began = time.time()
    asyncio.run(main())
    return began, last_reply[0], ledger


class ActiveSampler:
    """The largest number of files in the active queue, sampled every 50 ms
    (a hashed queue is counted through its subdirectories)."""

    def __init__(self, directory):
        self.directory = directory
        self.largest = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _count(self):
        total = 0
        for _, dirs, files in os.walk(self.directory):
            total += len(files)
        return total

    def _run(self):
        while not self.stopped.wait(0.05):
            self.largest = max(self.largest, self._count())

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.largest


class SetAside:
    """Takes files out of the measured directories (see the module text)."""

    def __init__(self, directory):
        self.directory = None if os.environ.get("INGRESSD_LOAD_REMOVE_AT_ONCE") else directory
        self.count = 0
        if self.directory:
            os.makedirs(self.directory)

    def __call__(self, path):
        if self.directory is None:
            os.unlink(path)
            return
        self.count += 1
        os.rename(path, os.path.join(self.directory, str(self.count)))


def check_ledger(maildir, ledger, set_aside=os.unlink, timeout=120):
    """Waits for the ledger's deliveries; returns the time of the last one
    (its rename into new/), the lost and the duplicated messages. The
    maildir is emptied."""
    new = os.path.join(maildir, "new")
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.isdir(new) and len(os.listdir(new)) >= len(ledger):
            break
        time.sleep(0.05)
    time.sleep(0.2)  # a duplicate would be on its way
    counts = {}
    last = 0.0
    for name in os.listdir(new):
        path = os.path.join(new, name)
        last = max(last, os.stat(path).st_ctime)
        with open(path, "rb") as f:
            data = f.read()
        start = data.find(b"Message-ID: <") + len("Message-ID: <")
        token = data[start:data.find(b"@", start)].decode()
        counts[token] = counts.get(token, 0) + 1
        set_aside(path)
    lost = sum(1 for token in ledger if token not in counts)
    duplicated = sum(n - 1 for n in counts.values()) + \
        sum(1 for token in counts if token not in ledger)
    return last, lost, duplicated


def instance_cpu(inst):
    """CPU seconds of the instance's processes by program, those that a
    process reaped under "reaped"."""
    from mail_instance import proc_stat, session_members

    ticks = collections.Counter()
    for pid in session_members(inst.proc.pid):
        fields = proc_stat(pid)
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                program = os.path.basename(f.read().split(b"\0")[0]).decode()
        except OSError:
            continue
        if fields:
            ticks[program] += int(fields[11]) + int(fields[12])  # utime stime
            ticks["reaped"] += int(fields[13]) + int(fields[14])  # cutime cstime
    return collections.Counter({k: v / os.sysconf("SC_CLK_TCK") for k, v in ticks.items()})


def commit_run(tool, directory, procs, count, set_aside=os.unlink):
    """Wall seconds and CPU seconds of the durable-commit baseline."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run([tool, "files", directory, str(procs), str(count)], capture_output=True,
                         text=True, check=True, timeout=600)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    for name in os.listdir(directory):
        set_aside(os.path.join(directory, name))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return float(out.stdout.strip()), cpu


def idle_pss(inst, port, sessions):
    """PSS in KB of each SMTP server process while sessions sit idle after
    EHLO."""

    def sizes():
        found = []
        for pid in inst.service_pids("ingressd"):
            try:
                with open("/proc/%d/smaps_rollup" % pid) as f:
                    for line in f:
                        if line.startswith("Pss:"):
                            found.append(int(line.split()[1]))
            except OSError:
                pass
        return found

    return with_idle_smtp_sessions(HOST, port, sessions, sizes)


def summary(values, digits=2):
    return "%.*f (range %.*f-%.*f)" % (digits, statistics.median(values), digits, min(values),
                                        digits, max(values))


def report(title, results):
    print(title)
    for n in SESSIONS:
        r = results[n]
        if not r["ratio"]:
            continue
        print("%4d sessions: accept/commit = %s; e2e/commit = %s; delivered/accepted = %s; "
              "lag %s s; active queue at most %s files; %d congestion warning(s)" % (
                  n, summary(r["ratio"]), summary(r["e2e_ratio"]), summary(r["kept_up"]),
                  summary(r["lag"]), summary(r["active"], 0), sum(r["warnings"])))
        print("    msgs/s accepted %s, delivered %s, commit loop %s" % (
            summary(r["accept"], 0), summary(r["e2e"], 0), summary(r["commit"], 0)))
        print("    CPU %s ms/msg, CPU/commit = %s" % (summary(r["cpu"]), summary(r["cpu_ratio"])))
        print("    CPU ms/msg by program (medians): " + ", ".join(
            "%s %.2f" % (program, statistics.median(v))
            for program, v in sorted(r["by_program"].items()) if max(v) > 0))


def extra_main_cf():
    """Settings over the instance's main.cf from INGRESSD_LOAD_MAIN_CF
    ("name = value" lines or "name=value;name=value"), to measure a
    configuration against the same baseline."""
    text = os.environ.get("INGRESSD_LOAD_MAIN_CF", "")
    settings = {}
    for item in text.replace(";", "\n").splitlines():
        if item.strip():
            name, _, value = item.partition("=")
            settings[name.strip()] = value.strip()
    return settings


def new_results():
    return {n: collections.defaultdict(list) for n in SESSIONS}


def load_instance(owner, sessions):
    """A started instance whose SMTP server takes sessions clients at once,
    delivering to the maildir of a new account; returns the instance, its
    SMTP port, the recipient address and the maildir."""
    from mail_instance import free_port
    from mini_instance import MYHOSTNAME, MiniInstance
    from system_accounts import temporary_account

    limit = sessions + 10
    port = free_port()
    inst = MiniInstance(owner, services=("cleanup", "rewrited", "schedd", "local"), main_cf={
        "ingressd_peername_lookup": "no",
        "ingressd_client_connection_count_limit": "0",
        "default_process_limit": str(limit),
        "local_destination_concurrency_limit": str(limit),
        "home_mailbox": "Maildir/",
        "alias_maps": "",
        "biff": "no",
        "max_use": "100000",  # processes that exit would blur the CPU by program
        **extra_main_cf(),
    }, master_cf="%s:%d inet n - n - %d ingressd\n" % (HOST, port, limit))
    name = "ldb%d" % os.getpid()
    account = temporary_account(owner, name, inst.path("home-" + name))
    inst.start(exit_time=4 * 3600)  # a full run outlasts the harness default of 300 s
    return inst, port, "%s@%s" % (name, MYHOSTNAME), os.path.join(account.pw_dir, "Maildir")


def main():
    args = message_arguments(messages=16000)

    owner = Owner()
    inst, port, rcpt, maildir = load_instance(owner, max(SESSIONS))
    baseline_dir = inst.path("bench")
    os.makedirs(baseline_dir)
    set_aside = SetAside(inst.path("set-aside"))
    tool = inst.tool("cleanup_load")
    first, later = new_results(), new_results()
    lost = duplicated = 0
    try:
        # Warm-up: the master starts the server processes once.
        _, _, ledger = accept_run(port, "warm", max(SESSIONS), max(SESSIONS), rcpt)
        check_ledger(maildir, ledger, set_aside)
        for rep in range(args.repetitions):
            for n in SESSIONS:
                count = args.messages
                cpu_before = instance_cpu(inst)
                log_start = len(inst.log.texts()) if inst.log else 0
                sampler = ActiveSampler(inst.path("active"))
                began, last_reply, ledger = accept_run(port, "r%d.n%d" % (rep, n), n, count,
                                                       rcpt)
                last, miss, dup = check_ledger(maildir, ledger, set_aside)
                active = sampler.stop()
                by_program = instance_cpu(inst)
                by_program.subtract(cpu_before)
                cpu = sum(by_program.values())
                warnings = sum(1 for text in (inst.log.texts()[log_start:] if inst.log else [])
                               if CLOG_WARNING in text)
                lost, duplicated = lost + miss, duplicated + dup
                commit_seconds, commit_cpu = commit_run(tool, baseline_dir, BASELINE_PROCS,
                                                        count // BASELINE_PROCS, set_aside)
                seconds = last_reply - began
                e2e_seconds = max(last - began, seconds)
                r = (first if rep == 0 else later)[n]
                r["accept"].append(count / seconds)
                r["e2e"].append(count / e2e_seconds)
                r["kept_up"].append(seconds / e2e_seconds)
                r["lag"].append(max(0.0, last - last_reply))
                r["active"].append(active)
                r["warnings"].append(warnings)
                r["commit"].append(count / commit_seconds)
                r["ratio"].append(commit_seconds / seconds)
                r["e2e_ratio"].append(commit_seconds / e2e_seconds)
                r["cpu"].append(1000 * cpu / count)
                for program, spent in by_program.items():
                    r.setdefault("by_program", {}).setdefault(program, []).append(
                        1000 * spent / count)
                r["cpu_ratio"].append(cpu / commit_cpu if commit_cpu > 0 else float("inf"))
                print("rep %d, %d sessions: %.0f msgs/s accepted, %.0f delivered, commit %.0f, "
                      "lag %.2f s, active <= %d, %.2f ms CPU/msg" % (
                          rep, n, count / seconds, count / e2e_seconds, count / commit_seconds,
                          r["lag"][-1], active, 1000 * cpu / count), file=sys.stderr, flush=True)
        sizes = idle_pss(inst, port, max(SESSIONS))
    finally:
        inst.stop()
        owner.doCleanups()

    print("ledger: %d lost, %d duplicated; %d messages per case" % (lost, duplicated,
                                                                      args.messages))
    report("first repetition (fresh directories):", first)
    report("later repetitions (directories that grew and were emptied):", later)
    print("idle session PSS: median %d KB, max %d KB over %d server processes" % (
        statistics.median(sizes), max(sizes), len(sizes)))
    return 1 if lost or duplicated else 0


if __name__ == "__main__":
    sys.exit(main())
