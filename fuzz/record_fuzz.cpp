// Fuzzes the queue-file record reader (a queue or maildrop file, or the
// record stream that a client sends to the cleanup service) on a real,
// seekable file, so that pointer records are followed; every record read
// raw is written back and must read back the same. Also the line form of
// records over a plain stream.
#include "fuzz_support.h"
#include "rec_streamlf.h"
#include "record.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr ssize_t limits[] = {0, 1, 100, 4096};

VSTREAM *memory_file(const char *path) {
    int fd = memfd_create("record_fuzz", 0);
    if (fd < 0)
        abort();
    VSTREAM *stream = vstream_fdopen(fd, O_RDWR);
    vstream_control(stream, VSTREAM_CTL_PATH, path, VSTREAM_CTL_END);
    return stream;
}

// rec_put() of a record, read back, must give the same type and data.
void check_round_trip(int type, const VSTRING *data) {
    VSTREAM *copy = memory_file("copy");
    VSTRING *again = vstring_alloc(10);
    if (rec_put(copy, type, vstring_str(data), VSTRING_LEN(data)) != type ||
        vstream_fseek(copy, 0, SEEK_SET) != 0 || rec_get_raw(copy, again, 0, 0) != type ||
        VSTRING_LEN(again) != VSTRING_LEN(data) ||
        memcmp(vstring_str(again), vstring_str(data), VSTRING_LEN(data)) != 0)
        abort();
    vstring_free(again);
    vstream_fclose(copy);
}

void read_records(const uint8_t *data, size_t size, ssize_t limit, int flags) {
    // Pointer bookkeeping is per file path: a new path per input.
    static bool toggle;
    toggle = !toggle;
    VSTREAM *stream = memory_file(toggle ? "fuzz-a" : "fuzz-b");
    VSTRING *buf = vstring_alloc(10);

    if (size > 0 && write(vstream_fileno(stream), data, size) != (ssize_t)size)
        abort();
    for (int type; (type = rec_get_raw(stream, buf, limit, flags)) >= 0;)
        if (flags == REC_FLAG_NONE && limit == 0)
            check_round_trip(type, buf);
    vstring_free(buf);
    vstream_fclose(stream);
}

void read_lines(const uint8_t *data, size_t size, int maxlen) {
    fuzz_stream in(data, size);
    VSTRING *buf = vstring_alloc(10);
    int type;
    while ((type = rec_streamlf_get(in.get(), buf, maxlen)) != REC_TYPE_EOF)
        if ((type != REC_TYPE_NORM && type != REC_TYPE_CONT) || VSTRING_LEN(buf) > maxlen)
            abort();
    vstring_free(buf);
}

} // namespace

// The first byte picks the size limit (low two bits), the reader flags
// (bit 2: all of them) and the line form (bit 3); the rest is the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    ssize_t limit = limits[data[0] & 3];
    int flags = (data[0] & 4) ? REC_FLAG_DEFAULT : REC_FLAG_NONE;
    if (data[0] & 8)
        read_lines(data + 1, size - 1, 1 + (data[0] >> 4));
    else
        read_records(data + 1, size - 1, limit, flags);
    return 0;
}
