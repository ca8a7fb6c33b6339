#!/usr/bin/python3
"""The SMTP server's before-queue content filter under load, in a private
instance of the test harness (ingressd, cleanup, rewrited; needs root;
build first). The filter is another ingressd listener of the instance,
which queues the message itself.

Slow clients: 32 sessions, arriving over 10 s, each trickle a 100 KB
message over about 10 s. A counting relay in front of the filter records its
connections. Reported, with and without the speed_adjust option: the
peak of concurrent filter connections, and filter connection-seconds per
message; then speed_adjust/plain as ratios.

Fast clients: 8 sessions each send --count messages of 1 KB back to back.
Reported: messages/s through the filter against messages/s of a listener
that writes to cleanup directly, in the same run.

Each figure is the median of interleaved repetitions with its range.

usage: bench/ingressd_proxy_load.py [--build DIR] [--repetitions R] [--count M]
"""

import asyncio
import os
import statistics
import time

from bench_support import Owner, load_arguments, smtp_reply

HOST = "127.0.0.1"
SLOW_CLIENTS = 32
SLOW_SIZE = 100 * 1024
TRICKLE_SECONDS = 10.0
TRICKLE_STEPS = 100
FAST_CLIENTS = 8
FAST_SIZE = 1024


def body(size):
    line = b"x" * 76 + b"\r\n"
    return b"Subject: load\r\n\r\n" + line * (size // len(line))


async def expect(reader, code):
    text = await smtp_reply(reader)
    if not text.startswith(code):
        raise RuntimeError(text)
    return text


async def transaction(reader, writer, content, pause=0.0):
    writer.write(b"MAIL FROM:<load@example.test>\r\nRCPT TO:<bob@mx.example.test>\r\n"
                 b"DATA\r\n")
    for code in ("250", "250", "354"):
        await expect(reader, code)
    if pause:
        step = len(content) // TRICKLE_STEPS + 1
        for start in range(0, len(content), step):
            writer.write(content[start:start + step])
            await writer.drain()
            await asyncio.sleep(pause)
    else:
        writer.write(content)
    writer.write(b".\r\n")
    await expect(reader, "250 2.0.0 Ok: queued as ")


async def session(port, messages, content, pause=0.0, delay=0.0):
    await asyncio.sleep(delay)
    reader, writer = await asyncio.open_connection(HOST, port)
    await expect(reader, "220")
    writer.write(b"EHLO load.example.test\r\n")
    await expect(reader, "250")
    for _ in range(messages):
        await transaction(reader, writer, content, pause)
    writer.write(b"QUIT\r\n")
    await smtp_reply(reader)
    writer.close()


class Relay:
    """A TCP relay in front of the filter that records its connections."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.open = 0
        self.peak = 0
        self.seconds = 0.0

    async def start(self):
        self.server = await asyncio.start_server(self.serve, HOST, 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def serve(self, reader, writer):
        began = time.monotonic()
        self.open += 1
        self.peak = max(self.peak, self.open)
        up_reader, up_writer = await asyncio.open_connection(HOST, self.target_port)

        async def pipe(src, dst):
            try:
                while True:
                    data = await src.read(65536)
                    if not data:
                        break
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                try:
                    dst.write_eof()
                except (OSError, RuntimeError):
                    pass

        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
        writer.close()
        up_writer.close()
        self.open -= 1
        self.seconds += time.monotonic() - began

    def reset(self):
        self.peak = self.open
        self.seconds = 0.0


def main():
    args = load_arguments(count=20)

    from mail_instance import free_port
    from mini_instance import MiniInstance

    owner = Owner()
    ports = {name: free_port() for name in ("direct", "plain", "adjust", "fast", "filter")}
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    relays = {"plain": Relay(ports["filter"]), "adjust": Relay(ports["filter"])}
    for relay in relays.values():
        loop.run_until_complete(relay.start())
    line = "%s:%d inet n - n - 64 ingressd%s\n"
    proxy = " -o ingressd_proxy_filter=%s:%d -o ingressd_proxy_options=%s"
    master = (line % (HOST, ports["direct"], "") +
              line % (HOST, ports["filter"], "") +
              line % (HOST, ports["plain"], proxy % (HOST, relays["plain"].port, "")) +
              line % (HOST, ports["adjust"], proxy % (HOST, relays["adjust"].port,
                                                      "speed_adjust")) +
              line % (HOST, ports["fast"], proxy % (HOST, ports["filter"], "")))
    inst = MiniInstance(owner, main_cf={
        "myhostname": "mx.example.test", "ingressd_peername_lookup": "no",
        "ingressd_authorized_xforward_hosts": HOST, "default_process_limit": "200",
        "notify_classes": ""}, master_cf=master)
    inst.start()

    def clear_queue():
        for name in inst.queue_ids("incoming"):
            try:
                os.unlink(inst.queue_file("incoming", name))
            except FileNotFoundError:
                pass

    slow = body(SLOW_SIZE)
    pause = TRICKLE_SECONDS / TRICKLE_STEPS

    def slow_run(kind):
        relay = relays[kind]
        relay.reset()

        async def run():
            # Arrivals spread over one trickle time, as slow clients come.
            await asyncio.gather(*(session(ports[kind], 1, slow, pause,
                                           n * TRICKLE_SECONDS / SLOW_CLIENTS)
                                   for n in range(SLOW_CLIENTS)))
            while relay.open:
                await asyncio.sleep(0.01)

        loop.run_until_complete(run())
        clear_queue()
        return relay.peak, relay.seconds / SLOW_CLIENTS

    fast = body(FAST_SIZE)

    def fast_run(kind):
        began = time.perf_counter()
        async def run():
            await asyncio.gather(*(session(ports[kind], args.count, fast)
                                   for _ in range(FAST_CLIENTS)))

        loop.run_until_complete(run())
        elapsed = time.perf_counter() - began
        clear_queue()
        return FAST_CLIENTS * args.count / elapsed

    def summary(values):
        return "%.3g (range %.3g-%.3g)" % (statistics.median(values), min(values), max(values))

    try:
        fast_run("direct")  # warm-up: processes started, tables opened
        peaks, secs, peak_ratio, secs_ratio = ({"plain": [], "adjust": []}, {"plain": [], "adjust": []},
                                               [], [])
        rates, rate_ratio = {"fast": [], "direct": []}, []
        for _ in range(args.repetitions):
            for kind in ("plain", "adjust"):
                peak, per_message = slow_run(kind)
                peaks[kind].append(peak)
                secs[kind].append(per_message)
            peak_ratio.append(peaks["adjust"][-1] / peaks["plain"][-1])
            secs_ratio.append(secs["adjust"][-1] / secs["plain"][-1])
            for kind in ("fast", "direct"):
                rates[kind].append(fast_run(kind))
            rate_ratio.append(rates["fast"][-1] / rates["direct"][-1])
        for kind in ("plain", "adjust"):
            print("slow clients, %-6s: peak filter connections %s, connection-s/message %s" % (
                kind, summary(peaks[kind]), summary(secs[kind])))
        print("speed_adjust/plain: peak connections %s, connection-s/message %s" % (
            summary(peak_ratio), summary(secs_ratio)))
        print("fast clients: msgs/s through the filter %s, direct %s; filter/direct %s" % (
            summary(rates["fast"]), summary(rates["direct"]), summary(rate_ratio)))
    finally:
        inst.stop()
        owner.doCleanups()


if __name__ == "__main__":
    main()
