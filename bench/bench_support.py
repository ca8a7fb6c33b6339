"""What the load drivers under bench/ share: the test case that holds an
instance's clean-ups, and the common command line."""

import argparse
import asyncio
import os
import statistics
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))


class Owner(unittest.TestCase):
    """Holds the instance's clean-ups (the harness wants a test case)."""

    def runTest(self):
        pass


async def smtp_reply(reader):
    """The last line of one SMTP reply on an asyncio stream, decoded."""
    while True:
        line = await reader.readline()
        if not line:
            raise RuntimeError("connection closed")
        if line[3:4] != b"-":
            return line.decode().rstrip("\r\n")


def with_idle_smtp_sessions(host, port, sessions, during):
    """Opens sessions SMTP sessions to host:port, each idle after its EHLO
    reply; one second later returns what during() returns, the sessions
    closed after it."""

    async def main():
        conns = []
        for _ in range(sessions):
            reader, writer = await asyncio.open_connection(host, port)
            await smtp_reply(reader)
            writer.write(b"EHLO idle.example.test\r\n")
            await smtp_reply(reader)
            conns.append(writer)
        await asyncio.sleep(1)
        try:
            return during()
        finally:
            for writer in conns:
                writer.close()

    return asyncio.run(main())


async def rcpt_session(host, port, recipients):
    """One session: MAIL, then a RCPT for each address in recipients,
    pipelined; every one must be accepted. Ends with QUIT."""
    reader, writer = await asyncio.open_connection(host, port)
    await smtp_reply(reader)
    writer.write(b"EHLO load.example.test\r\n")
    await smtp_reply(reader)
    writer.write(b"MAIL FROM:<load@example.test>\r\n")
    await smtp_reply(reader)
    writer.write("".join("RCPT TO:<%s>\r\n" % rcpt for rcpt in recipients).encode())
    for _ in recipients:
        text = await smtp_reply(reader)
        if not text.startswith("250"):
            raise RuntimeError(text)
    writer.write(b"QUIT\r\n")
    await smtp_reply(reader)
    writer.close()


def load_arguments(count=200):
    """--build, --repetitions and --count (messages per client, count by
    default); points the harness at the build."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--count", type=int, default=count, help="messages per client")
    args = parser.parse_args()
    os.environ["VANTREL_BUILD_DIR"] = os.path.abspath(args.build)
    return args


def message_arguments(messages=10000):
    """--build, --repetitions and --messages (messages per run, messages
    by default); points the harness at the build."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--messages", type=int, default=messages, help="messages per run")
    args = parser.parse_args()
    os.environ["VANTREL_BUILD_DIR"] = os.path.abspath(args.build)
    return args


def print_rate_ratios(subject, baseline, names, repetitions, clients=(1, 8)):
    """For each number of clients: messages per second of subject(clients)
    and of baseline(clients), measured interleaved repetitions times; prints
    the median ratio with its range and the median rates. names is the pair
    (subject, baseline) as printed."""
    for procs in clients:
        ratios, rates = [], []
        for _ in range(repetitions):
            measured = subject(procs)
            base = baseline(procs)
            ratios.append(measured / base)
            rates.append((measured, base))
        print("%d client(s): %s/%s = %.2f (range %.2f-%.2f); msgs/s %s %.0f, %s %.0f (medians)" % (
            procs, names[0], names[1], statistics.median(ratios), min(ratios), max(ratios),
            names[0], statistics.median(r[0] for r in rates),
            names[1], statistics.median(r[1] for r in rates)))
