"""Queue-file records as bytes (one type byte, the length in 7-bit groups,
least significant first, then the data), for streams that tests write to
the posting command and for maildrop files they make by hand."""


def encode_record(rtype, data=b""):
    if isinstance(data, str):
        data = data.encode()
    out = rtype.encode() if isinstance(rtype, str) else bytes([rtype])
    length = len(data)
    while True:
        byte = length & 0x7f
        length >>= 7
        if length:
            out += bytes([byte | 0x80])
        else:
            out += bytes([byte])
            break
    return out + data


def encode_records(records):
    """[(type, data), ...] as one byte string."""
    return b"".join(encode_record(t, d) for t, d in records)


def read_records(read):
    """Records through read(n) (up to n bytes, b"" at the end of input)
    until the end record or the end of input: [(type, data)], data as
    latin-1 text."""
    records = []
    while True:
        kind = read(1)
        if not kind:
            return records
        length, shift = 0, 0
        while True:
            byte = read(1)
            if not byte:
                return records
            length |= (byte[0] & 0x7f) << shift
            shift += 7
            if not byte[0] & 0x80:
                break
        records.append((kind.decode("latin-1"), read(length).decode("latin-1")))
        if kind == b"E":
            return records
