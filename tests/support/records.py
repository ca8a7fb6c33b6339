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
