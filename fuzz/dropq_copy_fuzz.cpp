// Fuzzes the posting command's record loop on a user's record stream:
// whatever the input, what reaches the maildrop file keeps the segment
// order and holds only attribute records a user may set.
#include "dropq_copy.h"
#include "fuzz_support.h"
#include "record.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

namespace {

constexpr ssize_t limit_bytes = 2048;

// The maildrop file as written, read back record by record.
void check_file(VSTREAM *file) {
    constexpr const char *segments[] = {"MFSRVAin", "XLN", "EAR", ""};
    const char *const *segment = segments;
    VSTRING *buf = vstring_alloc(100);

    if (vstream_fseek(file, 0, SEEK_SET) != 0)
        abort();
    for (int type; (type = rec_get_raw(file, buf, 0, REC_FLAG_NONE)) > 0;) {
        if (**segment == 0 || strchr(*segment, type) == nullptr)
            abort();
        if (type == **segment)
            segment++;
        if (type == REC_TYPE_ATTR) {
            char *name;
            char *value;
            if (split_nameval(vstring_str(buf), &name, &value) != nullptr ||
                !dropq_attr_allowed(name, value))
                abort();
        }
    }
    vstring_free(buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_stream in(data, size);
    int fd = memfd_create("dropq_copy_fuzz", 0);
    if (fd < 0)
        abort();
    VSTREAM *file = vstream_fdopen(fd, O_RDWR);
    DROPQ_COPY copy = dropq_copy(in.get(), file, 1000, limit_bytes);
    if (copy.result == DROPQ_COPY_WRITE_ERROR || vstream_fflush(file) != 0)
        abort();
    check_file(file);
    vstream_fclose(file);
    return 0;
}
