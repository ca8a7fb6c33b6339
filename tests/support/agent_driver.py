"""One delivery request to a delivery agent run stand-alone (PROGRAM -S)
on a queue file of a mini instance, with schedd_driver playing the queue
manager.

    out, logs, rc = drive_agent(inst, "pipe", "mypipe", qid,
                                agent_args=["user=x", "argv=/bin/cat"],
                                driver_args=["-h", "nexthop"])
    "final: status=0" in out

The recipients are those of the queue file (or the given addresses among
them), by their record offsets; the driver's output, the log (the
instance's capture, else the agent's standard error) and the agent's exit
status come back.
"""

import os
import socket
import subprocess
import threading

from mail_instance import clean_environment

FLAGS = 0x1 | 0x2 | 0x400  # mark done, standard, record with trace


def content_offset(records):
    types = [r[1] for r in records]
    return records[types.index("M") + 1][0]


def message_size(records):
    """The size of the message content, as the queue manager reads it from
    the size record."""
    size = next(r[3] for r in records if r[1] == "C")
    return int(size.split()[0])


def drive_agent(inst, program, service, queue_id, agent_args=(), rcpts=None, flags=FLAGS,
                sender="alice@example.com", driver_args=(), queue="incoming", timeout=60):
    records = inst.dump(queue, queue_id)
    # record_dump writes a backslash as "\\\\".
    rcpt_recs = [(r[0], r[3].replace("\\\\", "\\")) for r in records if r[1] == "R"]
    if rcpts is not None:
        rcpt_recs = [(off, addr) for off, addr in rcpt_recs if addr in rcpts]
    path = os.path.join(inst.root, "%s-%d.sock" % (program, threading.get_ident()))
    if os.path.exists(path):
        os.unlink(path)
    lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lsock.bind(path)
    lsock.listen(1)
    # A driver that dies before it connects is an error, not a hang.
    lsock.settimeout(60)
    driver = subprocess.Popen(
        [inst.tool("schedd_driver"), "-q", queue, "-o", str(content_offset(records)),
         "-z", str(message_size(records)), "-f", str(flags), "-s", sender]
        + list(driver_args) + [path, queue_id] + ["%d:%s" % r for r in rcpt_recs],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        conn, _ = lsock.accept()
    except socket.timeout:
        driver.kill()
        raise AssertionError("schedd_driver did not connect: %s" % (driver.communicate(),))
    conn.settimeout(None)
    env = clean_environment()
    env["MAIL_CONFIG"] = inst.config_dir
    start = len(inst.log.texts()) if inst.log else 0
    argv = inst._namespace_wrap([os.path.join(inst.daemon_dir, program), "-S", "-n", service]
                                + list(agent_args))
    agent = subprocess.run(argv, stdin=conn, stdout=conn, stderr=subprocess.PIPE, text=True,
                           cwd=inst.queue_dir, env=env, timeout=timeout)
    conn.close()
    lsock.close()
    out, _ = driver.communicate(timeout=60)
    logs = "\n".join(inst.log.texts()[start:]) if inst.log else agent.stderr
    return out, logs, agent.returncode


__all__ = ["drive_agent", "FLAGS"]
