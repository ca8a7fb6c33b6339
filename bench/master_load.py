#!/usr/bin/python3
"""Load on the master's process supervision, on a private instance of the
test harness (needs root and the test accounts; build first).

Two ratios, each against a baseline that does the same client work in the
same run, as the median of interleaved repetitions with its range:

  cold/idle   connect to first byte when the master must start a process
              for the client, against a process that is already idle;
  spawn/idle  N sequential connections to a service with process limit
              10 whose processes serve one client each (a start per
              connection), against N served by one idle process.

usage: bench/master_load.py [--build DIR] [--repetitions R] [--connections N]
                            [--cold-samples C]
"""

import argparse
import os
import socket
import statistics
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

MASTER_CF = """\
cold unix n - n - 1 master_child once
idle unix n - n - 1 master_child serve
spawn unix n - n - 10 master_child once
"""


class _Owner(unittest.TestCase):
    """Holds the instance's clean-ups (the harness wants a test case)."""

    def runTest(self):
        pass


def first_byte(path):
    """Seconds from connect to the first byte of the answer; the client
    then closes, which ends the process's work."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(30)
    began = time.perf_counter()
    sock.connect(path)
    if not sock.recv(1):
        raise RuntimeError("no answer from " + path)
    elapsed = time.perf_counter() - began
    sock.close()
    return elapsed


def service_processes(master_pid, name):
    from mail_instance import children_of
    from master_child import cmdline

    found = []
    for pid in children_of(master_pid):
        try:
            args = cmdline(pid)
        except OSError:
            continue
        if "-n" in args and args[args.index("-n") + 1] == name:
            found.append(pid)
    return found


def cold_sample(inst, samples):
    """Mean connect-to-first-byte with no process running beforehand."""
    from mail_instance import wait_until

    total = 0.0
    for _ in range(samples):
        wait_until(lambda: not service_processes(inst.proc.pid, "cold"), timeout=30,
                   what="the cold service's process to exit")
        total += first_byte(inst.path("public", "cold"))
    return total / samples


def idle_sample(inst, samples):
    """Mean connect-to-first-byte on the idle service's waiting process."""
    return sum(first_byte(inst.path("public", "idle")) for _ in range(samples)) / samples


def sequential(inst, name, connections):
    """Wall time of that many connections, one after another."""
    path = inst.path("public", name)
    began = time.perf_counter()
    for _ in range(connections):
        first_byte(path)
    return time.perf_counter() - began


def summary(label, ratios, detail):
    med = statistics.median(ratios)
    return "%-11s median %.2f  range %.2f-%.2f  (%s)" % (label, med, min(ratios), max(ratios),
                                                         detail)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--cold-samples", type=int, default=20)
    opts = parser.parse_args()
    os.environ["VANTREL_BUILD_DIR"] = os.path.abspath(opts.build)

    import mail_instance  # reads VANTREL_BUILD_DIR

    owner = _Owner()
    try:
        inst = mail_instance.MailInstance(owner, master_cf=MASTER_CF)
    except unittest.SkipTest as why:
        sys.exit("master_load: %s" % why)
    try:
        inst.start(exit_time=3600)
        first_byte(inst.path("public", "idle"))  # the idle process now waits
        cold, spawn = [], []
        cold_ms, idle_ms, spawn_s, seq_idle_s = [], [], [], []
        for _ in range(opts.repetitions):
            c = cold_sample(inst, opts.cold_samples)
            i = idle_sample(inst, opts.cold_samples)
            s = sequential(inst, "spawn", opts.connections)
            q = sequential(inst, "idle", opts.connections)
            cold.append(c / i)
            spawn.append(s / q)
            cold_ms.append(c * 1000)
            idle_ms.append(i * 1000)
            spawn_s.append(s)
            seq_idle_s.append(q)
        print(summary("cold/idle", cold, "first byte: cold %.2f ms, idle %.3f ms, medians" % (
            statistics.median(cold_ms), statistics.median(idle_ms))))
        print(summary("spawn/idle", spawn, "%d connections: %.2f s against %.2f s, medians" % (
            opts.connections, statistics.median(spawn_s), statistics.median(seq_idle_s))))
    finally:
        inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
