// Fuzzes the netstring readers (a peer's framing, e.g. a lookup-table
// server's replies) under vstream_setjmp(), and checks that every
// netstring read is written back the same way.
#include "fuzz_support.h"
#include "netstring.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr ssize_t limits[] = {0, 1, 16, 1024};

// Inputs of many tiny netstrings would spend their time on the stream
// set-up of the round-trip check: check the first few only.
constexpr int max_round_trips = 8;

// Reads one netstring in the three steps the stream interface offers.
void get_in_steps(VSTREAM *fp, VSTRING *buf) {
    ssize_t len = netstring_get_length(fp);
    netstring_get_data(fp, buf, len);
}

// netstring_memcpy() of what was read must read back as the same bytes.
void check_round_trip(const VSTRING *got) {
    VSTRING *framed = netstring_memcpy(vstring_alloc(10), vstring_str(got), VSTRING_LEN(got));
    VSTRING *again = vstring_alloc(10);
    fuzz_stream in(reinterpret_cast<const uint8_t *>(vstring_str(framed)), VSTRING_LEN(framed));
    VSTREAM *fp = in.get();

    netstring_setup(fp, 10);
    if (vstream_setjmp(fp, [&] { netstring_get(fp, again, 0); }) != 0 ||
        VSTRING_LEN(again) != VSTRING_LEN(got) ||
        memcmp(vstring_str(again), vstring_str(got), VSTRING_LEN(got)) != 0)
        abort();
    vstring_free(framed);
    vstring_free(again);
}

} // namespace

// The first byte picks the size limit (low two bits) and the reader
// (bit 2: length, data and terminator one by one); the rest is the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    ssize_t limit = limits[data[0] & 3];
    bool in_steps = data[0] & 4;
    fuzz_stream in(data + 1, size - 1);
    VSTREAM *fp = in.get();
    VSTRING *buf = vstring_alloc(10);

    netstring_setup(fp, 10);
    int code = vstream_setjmp(fp, [&] {
        for (int count = 0;; count++) {
            if (in_steps)
                get_in_steps(fp, buf);
            else
                netstring_get(fp, buf, limit);
            if (count < max_round_trips)
                check_round_trip(buf);
        }
    });
    if (code != NETSTRING_ERR_EOF && code != NETSTRING_ERR_FORMAT && code != NETSTRING_ERR_SIZE)
        abort();
    vstring_free(buf);
    return 0;
}
