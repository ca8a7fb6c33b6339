#!/usr/bin/python3
"""System calls per message, by program and by call, over a private
instance with the SMTP server, the queue manager and local delivery (needs
root, strace and the test accounts; build first).

After a warm-up, strace follows every process of the instance (and those
started later) while S sessions send M messages of 1 KB into a maildir;
it prints, for each program, the calls per message, the most frequent
first. The counts are exact for the run, not a speed measurement.

usage: bench/ingressd_syscalls.py [--build DIR] [--messages M] [--sessions S]
"""

import argparse
import collections
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

CALL = re.compile(r"^(?:\[pid\s+\d+\]\s+)?(?:\d+\.\d+\s+)?([a-z_0-9]+)\(")
RESUMED = re.compile(r"<\.\.\. ([a-z_0-9]+) resumed>")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    parser.add_argument("--messages", type=int, default=400)
    parser.add_argument("--sessions", type=int, default=8)
    parser.add_argument("--top", type=int, default=14)
    parser.add_argument("--keep", help="a directory that keeps the traces, one file per program")
    args = parser.parse_args()
    os.environ["VANTREL_BUILD_DIR"] = os.path.abspath(args.build)

    from bench_support import Owner
    from ingressd_load import accept_run, check_ledger, load_instance
    from mail_instance import session_members, wait_until

    owner = Owner()
    inst, port, rcpt, maildir = load_instance(owner, args.sessions)
    out = tempfile.mkdtemp(prefix="syscalls.")
    try:
        _, _, ledger = accept_run(port, "warm", args.sessions, 2 * args.sessions, rcpt)
        check_ledger(maildir, ledger)
        pids = sorted(session_members(inst.proc.pid))
        argv = ["strace", "-f", "-ff", "-qq", "-o", os.path.join(out, "t")]
        for pid in pids:
            argv += ["-p", str(pid)]
        tracer = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
        wait_until(lambda: all(traced(pid) for pid in pids), what="strace attached")
        _, _, ledger = accept_run(port, "run", args.sessions, args.messages, rcpt)
        _, lost, dup = check_ledger(maildir, ledger)
        # The queue manager's work ends with the removal of the queue file.
        wait_until(lambda: not any(files for _, _, files in os.walk(inst.path("active"))),
                   what="an empty active queue")
        programs = {}
        for pid in session_members(inst.proc.pid):
            programs[pid] = program_of(pid)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
    finally:
        inst.stop()
        owner.doCleanups()

    by_program = collections.defaultdict(collections.Counter)
    for path in glob.glob(os.path.join(out, "t.*")):
        pid = int(path.rsplit(".", 1)[1])
        calls = collections.Counter()
        execname = None
        with open(path, errors="replace") as f:
            for line in f:
                m = CALL.match(line)
                if m:
                    calls[m.group(1)] += 1
                    if m.group(1) == "execve" and execname is None:
                        e = re.search(r'execve\("([^"]+)"', line)
                        execname = e and os.path.basename(e.group(1))
        program = programs.get(pid) or execname or "exited"
        by_program[program].update(calls)
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            with open(path, errors="replace") as src, \
                    open(os.path.join(args.keep, program), "a") as dst:
                dst.write(src.read())
        os.unlink(path)
    os.rmdir(out)
    n = args.messages
    print("%d messages, %d sessions; lost %d, duplicated %d" % (n, args.sessions, lost, dup))
    total = collections.Counter()
    for program in sorted(by_program, key=lambda p: -sum(by_program[p].values())):
        calls = by_program[program]
        total.update(calls)
        print("%-10s %6.1f calls/msg: %s" % (program, sum(calls.values()) / n, ", ".join(
            "%s %.1f" % (c, k / n) for c, k in calls.most_common(args.top))))
    print("%-10s %6.1f calls/msg: %s" % ("all", sum(total.values()) / n, ", ".join(
        "%s %.1f" % (c, k / n) for c, k in total.most_common(args.top + 6))))
    return 1 if lost or dup else 0


def traced(pid):
    """Whether a tracer is attached to the process (or it is gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return any(line.startswith("TracerPid:") and line.split()[1] != "0" for line in f)
    except OSError:
        return True


def program_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0]).decode()
    except OSError:
        return None


if __name__ == "__main__":
    sys.exit(main())
