#!/usr/bin/python3
"""Local submission under load: messages per second from mailsubmit (as a
temporary account, through the set-gid dropq, maildrop and pickup) until
every one is a complete file in incoming, against the durable-commit
limit: the same message bytes written by as many processes with create,
write, fsync, rename and a sync of the directory, once per message.

Each message is 1 KB of text to one recipient; no queue manager runs
(in_flow_delay 0). For 1 and 8 submitters the ratio submission/commit of
messages per second (wall time of the whole run) is the median of
interleaved repetitions, with its range. Needs root, the test accounts
and mount namespaces; build first.

usage: bench/submit_load.py [--build DIR] [--repetitions R] [--messages N]
"""

import multiprocessing
import os
import shutil
import statistics
import time

from bench_support import Owner, message_arguments

BODY = "Subject: load\n\n" + "".join(("line %d " % k).ljust(63, "x") + "\n" for k in range(15))

# A run that takes no new message into incoming for this long has stalled.
STALL_SEC = 120

SUBMITTER = """
msg=$1; count=$2; procs=$3; prog=$4
p=0
while [ $p -lt $procs ]; do
    ( i=0; while [ $i -lt $count ]; do "$prog" -i load@example.test < "$msg" || exit 1;
      i=$((i+1)); done ) &
    p=$((p+1))
done
wait
"""


def complete_count(path):
    names = os.listdir(path)
    done = 0
    for name in names:
        try:
            if os.stat(os.path.join(path, name)).st_mode & 0o100:
                done += 1
        except FileNotFoundError:
            pass
    return done


def submit_run(inst, user, msg_path, procs, per_proc):
    incoming = inst.path("incoming")
    for name in os.listdir(incoming):
        os.unlink(os.path.join(incoming, name))
    total = procs * per_proc
    began = time.monotonic()
    proc = inst.run_as(user, ["/bin/sh", "-c", SUBMITTER, "sh", msg_path, str(per_proc),
                              str(procs), os.path.join(inst.daemon_dir, "mailsubmit")],
                       timeout=3600)
    if proc.returncode != 0:
        raise SystemExit("submitters failed: %s" % proc.stderr.decode(errors="replace"))
    done, progress = 0, time.monotonic()
    while done < total:
        time.sleep(0.05)
        count = complete_count(incoming)
        if count > done:
            done, progress = count, time.monotonic()
        elif time.monotonic() - progress > STALL_SEC:
            raise SystemExit("no progress for %d s: %d of %d in incoming" % (STALL_SEC, done,
                                                                               total))
    return total / (time.monotonic() - began)


def commit_files(directory, count, data):
    for n in range(count):
        temp = os.path.join(directory, "t%d.%d" % (os.getpid(), n))
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
        os.rename(temp, temp + ".done")
        dfd = os.open(directory, os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)


def commit_run(directory, procs, per_proc, data):
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    began = time.monotonic()
    workers = [multiprocessing.Process(target=commit_files, args=(directory, per_proc, data))
               for _ in range(procs)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return procs * per_proc / (time.monotonic() - began)


def main():
    args = message_arguments(messages=5000)

    from mini_instance import MiniInstance
    from system_accounts import temporary_account
    owner = Owner()
    inst = MiniInstance(owner, services=("cleanup", "rewrited", "pickup"))
    # A run of 5000 messages outlasts the harness's default master life.
    inst.start(exit_time=4 * 3600)
    user = temporary_account(owner, "bench%d" % os.getpid(), os.path.join(inst.root, "home"))
    msg_path = os.path.join(inst.root, "message")
    with open(msg_path, "w") as f:
        f.write(BODY)
    os.chmod(msg_path, 0o644)
    data = BODY.encode()
    baseline_dir = os.path.join(inst.root, "commit")
    try:
        for procs in (1, 8):
            per_proc = args.messages // procs
            ratios, rates = [], []
            for _ in range(args.repetitions):
                submitted = submit_run(inst, user.pw_name, msg_path, procs, per_proc)
                committed = commit_run(baseline_dir, procs, per_proc, data)
                ratios.append(submitted / committed)
                rates.append((submitted, committed))
            print("%d submitter(s), %d messages: submission/commit = %.3f (range %.3f-%.3f); "
                  "msgs/s submission %.0f, commit %.0f (medians)" % (
                      procs, procs * per_proc, statistics.median(ratios), min(ratios),
                      max(ratios), statistics.median(r[0] for r in rates),
                      statistics.median(r[1] for r in rates)), flush=True)
    finally:
        inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
