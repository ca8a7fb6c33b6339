#!/usr/bin/python3
"""Pipe deliveries per second: the pipe agent under the master hands a
1 KB message with one recipient to a command that reads its input to the
end (dd to /dev/null), one request per connection from schedd_driver,
against a bare fork+exec+wait of /bin/true from one process in the same
run (needs root and the test accounts; build first).

The ratio pipe/bare of operations per second is the median of interleaved
repetitions, with its range; both are wall times.

usage: bench/pipe_load.py [--build DIR] [--repetitions R] [--messages N]
"""

import os
import subprocess
import time

from bench_support import Owner, message_arguments, print_rate_ratios  # noqa: E402  (also puts tests/support on the path)


def pipe_rate(inst, qid, offset, size, messages):
    endpoint = inst.path("private", "mypipe")
    began = time.monotonic()
    out = subprocess.run([inst.tool("schedd_driver"), "-q", "incoming", "-o", str(offset),
                          "-z", str(size), "-f", "2", "-r", str(messages), endpoint, qid,
                          "%d:bench@example.net" % rcpt_offset(inst, qid)],
                         capture_output=True, text=True, timeout=1800)
    wall = time.monotonic() - began
    done = out.stdout.count("final: status=0")
    if done != messages:
        raise SystemExit("only %d of %d deliveries: %s" % (done, messages, out.stderr[-500:]))
    return messages / wall


def bare_rate(messages):
    began = time.monotonic()
    for _ in range(messages):
        pid = os.posix_spawn("/bin/true", ["true"], {})
        os.waitpid(pid, 0)
    return messages / (time.monotonic() - began)


def rcpt_offset(inst, qid):
    return next(r[0] for r in inst.dump("incoming", qid) if r[1] == "R")


def main():
    args = message_arguments()
    args.messages = min(args.messages, 2000)

    from agent_driver import content_offset, message_size
    from mini_instance import MiniInstance
    from system_accounts import temporary_account
    owner = Owner()
    user = "pbn%d" % os.getpid()
    inst = MiniInstance(owner, services=("cleanup", "rewrited"),
                        master_cf="mypipe unix - n n - 1 pipe user=%s "
                        "argv=/bin/dd of=/dev/null status=none\n" % user)
    temporary_account(owner, user, os.path.join(inst.root, "home-bench"))
    inst.start()
    try:
        body = ["x" * 63] * 15
        answer = inst.submit(["T 1700000000 0", "S alice@example.com", "R bench@example.net",
                              "M", "N Subject: bench", "N"] + ["N " + b for b in body]
                             + ["X", "E"])
        records = inst.dump("incoming", answer.queue_id)
        offset, size = content_offset(records), message_size(records)

        def piped(_):
            rate = pipe_rate(inst, answer.queue_id, offset, size, args.messages)
            if inst.log is not None:
                with inst.log.lock:
                    inst.log.records.clear()
            return rate

        print("%d deliveries of %d bytes each" % (args.messages, size))
        print_rate_ratios(piped, lambda _: bare_rate(args.messages), ("pipe", "fork+exec+wait"),
                          args.repetitions, clients=(1,))
    finally:
        inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
