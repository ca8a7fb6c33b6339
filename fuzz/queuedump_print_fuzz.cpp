// Fuzzes queuedump's record printer on arbitrary input, as it reads a file
// or standard input: whatever the bytes, it prints or reports an error,
// follows no pointer forever and asks for no memory beyond the input.
#include "fuzz_support.h"
#include "queuedump_print.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The selections that take different paths through the printer.
constexpr int flag_sets[] = {
    QUEUEDUMP_SECTIONS,
    QUEUEDUMP_HEADER,
    QUEUEDUMP_BODY,
    QUEUEDUMP_ENVELOPE,
    QUEUEDUMP_SECTIONS | QUEUEDUMP_VERBOSE | QUEUEDUMP_OFFSET | QUEUEDUMP_DECIMAL,
};

VSTREAM *null_output() {
    static VSTREAM *out;
    if (out == nullptr && (out = vstream_fopen("/dev/null", O_WRONLY, 0)) == nullptr)
        abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A regular file: the printer seeks, and the size bounds every record.
    int fd = memfd_create("queue_file", 0);
    if (fd < 0 || (size > 0 && write(fd, data, size) != (ssize_t)size))
        abort();
    VSTREAM *in = vstream_fdopen(fd, O_RDONLY);
    vstream_control(in, CA_VSTREAM_CTL_PATH("queue_file"), CA_VSTREAM_CTL_END);
    VSTRING *why = vstring_alloc(100);
    for (int flags : flag_sets) {
        if (vstream_fseek(in, 0, SEEK_SET) != 0)
            abort();
        (void)queuedump_print(in, null_output(), flags, queuedump_limit(fd), why);
    }
    // From a pipe there is no limit: the same input through a stream.
    fuzz_stream piped(data, size);
    (void)queuedump_print(piped.get(), null_output(), QUEUEDUMP_SECTIONS, 0, why);
    vstring_free(why);
    vstream_fclose(in);
    return 0;
}
