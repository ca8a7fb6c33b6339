"""A scripted name server for the system tests: UDP and TCP on one address
of 127.0.0.0/8 (127.0.0.2 by default) inside a test's network namespace,
answering each query by its name with replies that no real server would
send, and counting the queries it gets.

    responder = DnsResponder(test, netns)     # netns: a path in /proc
    responder.start()
    ...
    responder.count("cname1.bad.test", "A", "tcp")

Names under bad.test select the reply (see ZONE below); every other name
is answered NXDOMAIN. Over UDP a reply longer than 512 bytes is sent as
its header and question with TC set, over TCP in full, so the resolver
retries it over TCP. Run as a program, it writes each reply of the zone
to a directory as a seed corpus:

    python3 tests/support/dns_responder.py --corpus fuzz/corpus/dns_get_answer
"""

import os
import socket
import struct
import sys
import threading

from dns_peer import network_namespace

QR_AA_RA = 0x8480
TC = 0x0200
RD = 0x0100
NOERROR, FORMERR, SERVFAIL, NXDOMAIN, REFUSED = 0, 1, 2, 3, 5
TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "PTR": 12, "MX": 15, "TXT": 16, "AAAA": 28,
         "ANY": 255}
TYPE_NAMES = {v: k for k, v in TYPES.items()}
C_IN = 1
UDP_MAX = 512
ZONE_SUFFIX = ".bad.test"
# The longest alias chain the tests walk: cnameN points at cname(N-1).
CHAIN_MAX = 20
# Pointer to the question's name, always at offset 12.
QNAME_PTR = b"\xc0\x0c"


def wire_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def rr(owner, rtype, data, rclass=C_IN, ttl=300):
    """One answer record; owner is wire bytes (QNAME_PTR for the query
    name)."""
    return owner + struct.pack(">HHIH", rtype, rclass, ttl, len(data)) + data


def txt(text):
    return bytes([len(text)]) + text


class Answer:
    """What to send back: the records of the answer section, the response
    code, the answer count in the header (None: the number of records),
    or nothing at all (drop)."""

    def __init__(self, records=(), rcode=NOERROR, count=None, drop=False):
        self.records = list(records)
        self.rcode = rcode
        self.count = count
        self.drop = drop


def big_txt(total):
    """TXT records of 200-byte texts, about total bytes of answers; each
    text begins with its number."""
    records = []
    size = 0
    n = 0
    while size < total:
        text = (b"record-%04d-" % n).ljust(200, b"x")
        record = rr(QNAME_PTR, TYPES["TXT"], txt(text))
        records.append(record)
        size += len(record)
        n += 1
    return records


def big_txt_count(total):
    return len(big_txt(total))


def answer_for(name, qtype):
    """The scripted answer for a query of name and qtype."""
    if not name.endswith(ZONE_SUFFIX):
        return Answer(rcode=NXDOMAIN)
    label = name[:-len(ZONE_SUFFIX)]
    t = TYPES
    if label.startswith("cname") and label[5:].isdigit():
        n = int(label[5:])
        if n == 0:
            return Answer([rr(QNAME_PTR, t["A"], socket.inet_aton("127.0.0.10"))])
        target = "cname%d%s" % (n - 1, ZONE_SUFFIX)
        return Answer([rr(QNAME_PTR, t["CNAME"], wire_name(target))])
    fixed = {
        "numeric-mx": {t["MX"]: [rr(QNAME_PTR, t["MX"], struct.pack(">H", 10) +
                                    wire_name("1.2.3.4"))],
                       t["A"]: [rr(QNAME_PTR, t["A"], socket.inet_aton("127.0.0.11"))]},
        "bad-owner": {t["A"]: [rr(wire_name("bad!owner" + ZONE_SUFFIX), t["A"],
                                  socket.inet_aton("127.0.0.12"))]},
        "class3": {t["A"]: [rr(QNAME_PTR, t["A"], socket.inet_aton("127.0.0.13"), rclass=3)]},
        "short-a": {t["A"]: [rr(QNAME_PTR, t["A"], b"\x7f\0\0\x0e\x01")]},
        "overcount": {t["A"]: [rr(QNAME_PTR, t["A"], socket.inet_aton("127.0.0.14"))]},
        # The owner name points at itself (the answer starts at offset
        # 12 + question).
        "loop-owner": {t["A"]: None},
        "loop-mx": {t["MX"]: None},
        "txt-control": {t["TXT"]: [rr(QNAME_PTR, t["TXT"], txt(b"ab\x01d"))]},
        "txt-long-length": {t["TXT"]: [rr(QNAME_PTR, t["TXT"], b"\x0aabc")]},
        "txt-empty": {t["TXT"]: [rr(QNAME_PTR, t["TXT"], b"")]},
        "big20k": {t["TXT"]: big_txt(20000)},
        "big40k": {t["TXT"]: big_txt(40000)},
        "silent-a": {t["AAAA"]: [rr(QNAME_PTR, t["AAAA"], socket.inet_pton(socket.AF_INET6,
                                                                            "::1"))]},
        "silent-a-nx": {},
    }
    if label == "servfail":
        return Answer(rcode=SERVFAIL)
    if label == "refused":
        return Answer(rcode=REFUSED)
    if label == "formerr":
        return Answer(rcode=FORMERR)
    if label in ("silent-a", "silent-a-nx") and qtype == t["A"]:
        return Answer(drop=True)
    if label == "silent-a-nx":
        return Answer(rcode=NXDOMAIN)
    if label == "overcount" and qtype == t["A"]:
        return Answer(fixed[label][qtype], count=3)
    if label not in fixed:
        return Answer(rcode=NXDOMAIN)
    records = fixed[label].get(qtype)
    if records is None and qtype in fixed[label]:
        return Answer([looped_record(name, qtype)])
    return Answer(records or [])


def looped_record(name, qtype):
    """A record whose owner name (A) or MX exchange points at itself."""
    answer_at = 12 + len(wire_name(name)) + 4
    if qtype == TYPES["A"]:
        return struct.pack(">H", 0xc000 | answer_at) + struct.pack(
            ">HHIH", qtype, C_IN, 300, 4) + b"\x7f\0\0\x0f"
    # MX: owner (2) + fixed part (10) + preference (2), then the name.
    exchange_at = answer_at + 2 + 10 + 2
    return rr(QNAME_PTR, qtype, struct.pack(">HH", 10, 0xc000 | exchange_at))


def parse_query(packet):
    """(id, flags, question bytes, name, qtype) of a query, or None."""
    if len(packet) < 12:
        return None
    qid, flags, qdcount = struct.unpack(">HHH", packet[:6])
    if qdcount != 1:
        return None
    pos, labels = 12, []
    while pos < len(packet) and packet[pos] != 0:
        n = packet[pos]
        if n & 0xc0 or pos + 1 + n > len(packet):
            return None
        labels.append(packet[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    if pos + 5 > len(packet):
        return None
    qtype = struct.unpack(">H", packet[pos + 1:pos + 3])[0]
    question = packet[12:pos + 5]
    return qid, flags, question, ".".join(labels).lower(), qtype


def build_reply(qid, qflags, question, answer, udp):
    """The reply bytes; over UDP a long one is cut to its question, with TC."""
    flags = QR_AA_RA | (qflags & RD) | answer.rcode
    count = len(answer.records) if answer.count is None else answer.count
    body = b"".join(answer.records)
    reply = struct.pack(">HHHHHH", qid, flags, 1, count, 0, 0) + question + body
    if udp and len(reply) > UDP_MAX:
        reply = struct.pack(">HHHHHH", qid, flags | TC, 1, 0, 0, 0) + question
    return reply


def reply_to(packet, udp):
    """The reply to one query packet and the query's (name, type), or
    (None, None) for a packet that is no query."""
    query = parse_query(packet)
    if query is None:
        return None, None
    qid, qflags, question, name, qtype = query
    answer = answer_for(name, qtype)
    if answer.drop:
        return None, (name, qtype)
    return build_reply(qid, qflags, question, answer, udp), (name, qtype)


class DnsResponder:
    """The scripted server on address:port in the network namespace netns;
    stops with the test."""

    def __init__(self, test, netns, address="127.0.0.2", port=53):
        self.address = (address, port)
        self.lock = threading.Lock()
        self.queries = []  # (name, type name, "udp" or "tcp")
        with network_namespace(netns):
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.bind(self.address)
        self.tcp.bind(self.address)
        self.tcp.listen(16)
        self.stopping = False
        self.threads = []
        test.addCleanup(self.stop)

    def start(self):
        for target in (self._serve_udp, self._serve_tcp):
            th = threading.Thread(target=target, daemon=True)
            th.start()
            self.threads.append(th)

    def _note(self, key, transport):
        if key is not None:
            with self.lock:
                self.queries.append((key[0], TYPE_NAMES.get(key[1], str(key[1])), transport))

    def _serve_udp(self):
        while not self.stopping:
            try:
                packet, peer = self.udp.recvfrom(4096)
            except OSError:
                return
            reply, key = reply_to(packet, udp=True)
            self._note(key, "udp")
            if reply is not None:
                self.udp.sendto(reply, peer)

    def _serve_tcp(self):
        while not self.stopping:
            try:
                conn, _ = self.tcp.accept()
            except OSError:
                return
            th = threading.Thread(target=self._serve_stream, args=(conn,), daemon=True)
            th.start()

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _serve_stream(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                while True:
                    head = self._read(conn, 2)
                    if head is None:
                        return
                    packet = self._read(conn, struct.unpack(">H", head)[0])
                    if packet is None:
                        return
                    reply, key = reply_to(packet, udp=False)
                    self._note(key, "tcp")
                    if reply is None:
                        return
                    conn.sendall(struct.pack(">H", len(reply)) + reply)
            except OSError:
                return

    def count(self, name, qtype=None, transport=None):
        """Queries for name so far, of qtype and over transport when given."""
        with self.lock:
            return sum(1 for n, t, tr in self.queries
                       if n == name and qtype in (None, t) and transport in (None, tr))

    def stop(self):
        self.stopping = True
        for s in (self.udp, self.tcp):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


# Queries whose replies seed the fuzz corpus of the answer parser.
CORPUS_QUERIES = [("cname1", "A"), ("cname0", "A"), ("numeric-mx", "MX"), ("numeric-mx", "A"),
                  ("bad-owner", "A"), ("class3", "A"), ("short-a", "A"), ("overcount", "A"),
                  ("loop-owner", "A"), ("loop-mx", "MX"), ("txt-control", "TXT"),
                  ("txt-long-length", "TXT"), ("txt-empty", "TXT"),
                  ("silent-a", "AAAA"), ("servfail", "A"), ("nowhere", "MX")]


def write_corpus(directory):
    os.makedirs(directory, exist_ok=True)
    for label, tname in CORPUS_QUERIES:
        name = label + ZONE_SUFFIX
        question = wire_name(name) + struct.pack(">HH", TYPES[tname], C_IN)
        answer = answer_for(name, TYPES[tname])
        reply = build_reply(0x1234, RD, question, answer, udp=False)
        with open(os.path.join(directory, "%s-%s" % (label, tname.lower())), "wb") as f:
            f.write(reply)


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--corpus":
    write_corpus(sys.argv[2])
