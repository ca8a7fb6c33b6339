#!/usr/bin/python3
"""The real queue manager against the real cleanup service, in one mini
instance (needs root and the test accounts; build first).

Admission against cleanup: 8 clients send messages to cleanup
(tests/tools/cleanup_load: 4 KB of text, 1 or 5 recipients that differ
per message) while no queue manager runs; then schedd is added and takes the
same files from "incoming" into "active", resolving every recipient
through rewrited. The ratio admission/cleanup of messages per second is
the median of the repetitions (each one cleanup run, then one admission
run), with its range: above 1, admission outpaces cleanup at 8 clients.

Peak resident size: schedd's VmHWM once it holds one message of 100000
recipients, against one of 10 (each in a fresh schedd process).

usage: bench/schedd_admission_load.py [--build DIR] [--repetitions R] [--count N]
"""

import os
import shutil
import statistics
import subprocess
import time

from bench_support import Owner, load_arguments

CLIENTS = 8


def wait_until(predicate, timeout=600, step=0.005):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out")
        time.sleep(step)


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return -1


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def settle(pid, quiet=0.5):
    """Waits until the process has used no CPU for quiet seconds."""
    last = cpu_ticks(pid)
    while True:
        time.sleep(quiet)
        now = cpu_ticks(pid)
        if now == last:
            return
        last = now


def stop_schedd(s):
    s.inst.write_master_cf(s.master_cf(False))
    s.inst.reload()
    wait_until(lambda: s.pid() is None, 30, 0.05)


def clear(s, queue):
    for name in os.listdir(s.inst.path(queue)):
        path = s.inst.path(queue, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def admission_vs_cleanup(s, repetitions, count, rcpts):
    tool = s.inst.tool("cleanup_load")
    endpoint = s.inst.path("public", "cleanup")
    total = CLIENTS * count
    ratios, rates = [], []
    for _ in range(repetitions):
        out = subprocess.run([tool, "cleanup", endpoint, str(CLIENTS), str(count), str(rcpts)],
                             capture_output=True, text=True, check=True, timeout=600)
        cleanup_rate = total / float(out.stdout.strip())
        if len(s.files("incoming")) != total:
            raise RuntimeError("incoming holds %d files" % len(s.files("incoming")))
        start = time.monotonic()
        s.start_schedd()
        wait_until(lambda: len(s.files("active")) == total)
        admission_rate = total / (time.monotonic() - start)
        stop_schedd(s)
        clear(s, "active")
        ratios.append(admission_rate / cleanup_rate)
        rates.append((admission_rate, cleanup_rate))
    print("%d clients, %d messages of %d recipient(s): admission/cleanup = %.2f"
          " (range %.2f-%.2f); msgs/s admission %.0f, cleanup %.0f (medians)" % (
              CLIENTS, total, rcpts, statistics.median(ratios), min(ratios), max(ratios),
              statistics.median(r[0] for r in rates), statistics.median(r[1] for r in rates)))


def peak_rss(s, repetitions):
    from schedd_fixture import envelope
    results = {10: [], 100000: []}
    for _ in range(repetitions):
        for nrcpt in results:
            s.write("incoming", "P%d" % nrcpt,
                    envelope(rcpts=["u%06d@d%d.test" % (i, i % 97) for i in range(nrcpt)]))
            s.start_schedd()
            wait_until(lambda: s.files("active") == ["P%d" % nrcpt], 60)
            pid = s.pid()
            settle(pid)
            results[nrcpt].append(status_kb(pid, "VmHWM:"))
            stop_schedd(s)
            clear(s, "active")
    big, small = statistics.median(results[100000]), statistics.median(results[10])
    ratios = [b / a for a, b in zip(results[10], results[100000])]
    print("schedd peak RSS: 100000 recipients %d kB, 10 recipients %d kB (medians);"
          " ratio %.2f (range %.2f-%.2f)" % (big, small, statistics.median(ratios),
                                             min(ratios), max(ratios)))


def main():
    args = load_arguments()

    from schedd_fixture import ScheddInstance
    owner = Owner()
    s = ScheddInstance(owner)
    s.start(schedd=False)
    try:
        for rcpts in (1, 5):
            admission_vs_cleanup(s, args.repetitions, args.count, rcpts)
        peak_rss(s, args.repetitions)
    finally:
        s.inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
