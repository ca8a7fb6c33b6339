"""Queue files seen from the tests: the records of a file as the
record_dump tool reads them, and records encoded as the mail system
writes them (for hand-made, damaged or hostile files).

    parse_dump(text)          # [(offset, type, length, data)]
    records(path)             # [(type, data)] of a file
    record("R", "a@x.test")   # the bytes of one record
    encode_records([(t, d)])  # several records as one byte string
    read_records(read)        # records from a stream the tests read
"""

import os
import subprocess

from mail_instance import TOOLS_DIR


def parse_dump(text):
    """record_dump output as [(offset, type, length, data)]."""
    found = []
    for line in text.splitlines():
        if line.startswith(("end ", "error ")):
            continue
        offset, rtype, length, data = (line.split(" ", 3) + [""])[:4]
        found.append((int(offset), rtype, int(length), data))
    return found


def dump(path, follow=False):
    """The records of the queue file at path: [(offset, type, length,
    data)]; with follow, in reading order (pointers followed, padding
    skipped). AssertionError when record_dump fails."""
    argv = [os.path.join(TOOLS_DIR, "record_dump")] + (["-p"] if follow else [])
    r = subprocess.run(argv + [path], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("record_dump failed: %s%s" % (r.stdout, r.stderr))
    return parse_dump(r.stdout)


def records(path):
    """(type, data) of each record of the queue file at path."""
    return [(rtype, data) for _, rtype, _, data in dump(path)]


def record(rtype, data=b""):
    """One record: its type letter, the length in 7-bit groups (low group
    first, the high bit set on all but the last), then the data."""
    data = data.encode() if isinstance(data, str) else data
    out = rtype.encode()
    n = len(data)
    while True:
        byte = n & 0x7f
        n >>= 7
        if n:
            out += bytes([byte | 0x80])
        else:
            out += bytes([byte])
            break
    return out + data


def encode_records(pairs):
    """[(type, data), ...] as one byte string."""
    return b"".join(record(t, d) for t, d in pairs)


def read_records(read):
    """Records through read(n) (up to n bytes, b"" at the end of input)
    until the end record or the end of input: [(type, data)], data as
    latin-1 text."""
    found = []
    while True:
        kind = read(1)
        if not kind:
            return found
        length, shift = 0, 0
        while True:
            byte = read(1)
            if not byte:
                return found
            length |= (byte[0] & 0x7f) << shift
            shift += 7
            if not byte[0] & 0x80:
                break
        found.append((kind.decode("latin-1"), read(length).decode("latin-1")))
        if kind == b"E":
            return found


__all__ = ["parse_dump", "dump", "records", "record", "encode_records", "read_records"]
