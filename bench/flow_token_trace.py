#!/usr/bin/python3
"""Traces the message-flow pipe during an end-to-end run (cleanup, schedd
and the null agent, default in_flow_delay): every 2 ms it samples the
tokens waiting in the pipe (FIONREAD on schedd's descriptor 3) and the
files in "incoming", then prints how often the pipe ran dry, the largest
tokens + incoming sum (tokens taken and not given back: a leak shows as
a sum that sinks below default_process_limit) and the moments the
incoming backlog passed half the target (needs root and the test
accounts; build first).

usage: bench/flow_token_trace.py [--build DIR] [--repetitions R] [--messages N] [--clients C]
"""

import fcntl
import os
import struct
import sys
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_support import Owner, message_arguments  # noqa: E402  (also puts tests/support on the path)
from deliver_load import clear_dir, end_to_end, forget_log  # noqa: E402

TARGET = 100  # default_process_limit: schedd keeps the pipe at this many tokens


def descendants(pid):
    from mail_instance import children_of  # after message_arguments() chose the build
    for child in children_of(pid):
        yield child
        yield from descendants(child)


def process_named(root, name):
    for pid in descendants(root):
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == name:
                    return pid
        except OSError:
            pass
    raise SystemExit("no %s process" % name)


def sample(fd, incoming, samples, stop):
    began = time.monotonic()
    while not stop.is_set():
        tokens = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
        samples.append((time.monotonic() - began, tokens, len(os.listdir(incoming))))
        time.sleep(0.002)


def report(samples, target):
    dry = sum(1 for _, tokens, _ in samples if tokens == 0)
    print("%d samples: pipe dry in %d, lowest %d tokens, tokens + incoming %d..%d" % (
        len(samples), dry, min(s[1] for s in samples), min(s[1] + s[2] for s in samples),
        max(s[1] + s[2] for s in samples)))
    backlog = False
    for at, tokens, files in samples:
        if files >= target // 2 and not backlog:
            print("  %.3f s: incoming backlog %d, tokens %d" % (at, files, tokens))
            backlog = True
        elif files < target // 4:
            backlog = False


def main():
    clients = 8
    if "--clients" in sys.argv:
        at = sys.argv.index("--clients")
        clients = int(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    args = message_arguments()

    from deliver_instance import DeliverInstance
    owner = Owner()
    e2e = DeliverInstance(owner, main_cf={"in_flow_delay": None})
    e2e.inst.start(exit_time=3600)
    tool = e2e.inst.tool("cleanup_load")
    try:
        time.sleep(1)  # schedd's first idle pass fills the pipe
        schedd = process_named(e2e.inst.proc.pid, "schedd")
        fd = os.open("/proc/%d/fd/3" % schedd, os.O_RDONLY | os.O_NONBLOCK)
        for _ in range(args.repetitions):
            samples, stop = [], threading.Event()
            sampler = threading.Thread(target=sample,
                                       args=(fd, e2e.inst.path("incoming"), samples, stop))
            sampler.start()
            rate = end_to_end(e2e, tool, clients, args.messages, 1)
            stop.set()
            sampler.join()
            print("%d client(s), 1 rcpt: %.0f msgs/s end-to-end" % (clients, rate))
            report(samples, TARGET)
            clear_dir(e2e.inst.path("defer"))
            os.truncate(e2e.ledger.path, 0)
            forget_log(e2e.inst)
        os.close(fd)
    finally:
        e2e.inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
