// Shared by the fuzz targets; see fuzz_support.h.
#include "fuzz_support.h"

#include "msg.h"
#include "msg_private.h"
#include "msg_vstream.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

namespace {

// A 100-byte input arrives as reads of 37, 37 and 26 bytes, then 0 for end of input.
constexpr size_t read_chunk_bytes = 37;

void discard_message(int, const char *) {}

void abort_on_fatal(void) {
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (getenv("VANTREL_FUZZ_LOG"))
        msg_vstream_init("fuzz", VSTREAM_ERR);
    else
        msg_output(discard_message);
    msg_exit_pause(0);
    msg_cleanup(abort_on_fatal);
    msg_error_limit(INT_MAX);
    return 0;
}

fuzz_stream::fuzz_stream(const uint8_t *data, size_t len) : input{data, len, 0} {
    // The stream needs a descriptor of its own; reads never touch it.
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0)
        msg_fatal("open /dev/null: %m");
    stream = vstream_fdopen(fd, O_RDONLY);
    // The stream keeps the address of the input member, so the object must stay where it is while
    // the stream is open; the deleted copy operations ensure that.
    vstream_control(stream, CA_VSTREAM_CTL_READ_FN(read_some), CA_VSTREAM_CTL_CONTEXT(&input),
                    CA_VSTREAM_CTL_PATH("fuzz_input"), CA_VSTREAM_CTL_END);
}

fuzz_stream::~fuzz_stream() {
    vstream_fclose(stream);
}

ssize_t fuzz_stream::read_some(int, void *buf, size_t len, int, void *context) {
    auto *in = static_cast<source *>(context);
    // pos never passes len, so the subtraction cannot wrap; once all input is consumed, count is
    // 0.
    size_t count = std::min({len, in->len - in->pos, read_chunk_bytes});
    // An empty input may come with a null data pointer, which memcpy() must not get even for zero
    // bytes.
    if (count > 0)
        memcpy(buf, in->data + in->pos, count);
    in->pos += count;
    return static_cast<ssize_t>(count);
}

// The name needn't be unique: memfd_create() uses it only as a label, and each call makes a
// separate file.
VSTREAM *fuzz_memory_file(const char *name) {
    int fd = memfd_create(name, 0);
    if (fd < 0)
        abort();
    VSTREAM *stream = vstream_fdopen(fd, O_RDWR);
    vstream_control(stream, CA_VSTREAM_CTL_PATH(name), CA_VSTREAM_CTL_END);
    return stream;
}
