// Fuzzes the listing of one queue file, such as a maildrop file that an
// untrusted user wrote: whatever the file holds, the listing is plain
// printable text and newlines, so that it cannot drive the terminal of the
// administrator who reads it.
#include "fuzz_support.h"
#include "queuelist_list.h"
#include "vstream.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

char empty_addr[] = "MAILER-DAEMON";

void check_printable(VSTREAM *listing) {
    off_t len = vstream_ftell(listing);
    if (vstream_fseek(listing, 0, SEEK_SET) != 0)
        abort();
    for (off_t n = 0; n < len; n++) {
        int ch = VSTREAM_GETC(listing);
        if (ch != '\n' && (ch < ' ' || ch > '~'))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    var_empty_addr = empty_addr;

    // Pointer records and the content skip seek: the file must be seekable.
    VSTREAM *qfile = fuzz_memory_file("queue_file");
    if (size > 0 && write(vstream_fileno(qfile), data, size) != (ssize_t)size)
        abort();
    if (vstream_fseek(qfile, 0, SEEK_SET) != 0)
        abort();
    VSTREAM *listing = fuzz_memory_file("listing");
    queuelist_report(listing, "maildrop", "FUZZ", qfile, (off_t)size, 1700000000);
    if (vstream_fflush(listing) != 0)
        abort();
    check_printable(listing);
    vstream_fclose(qfile);
    vstream_fclose(listing);
    return 0;
}
