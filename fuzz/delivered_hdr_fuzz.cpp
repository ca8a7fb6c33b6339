// Fuzzes the Delivered-To scan of a queued message: the message headers
// come from the sender. The input is the queue file from the start of the
// message content, on a real, seekable file.
#include "delivered_hdr.h"
#include "fold_addr.h"
#include "fuzz_support.h"
#include "vstream.h"

#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <sys/mman.h>
#include <unistd.h>

// The first byte picks the folding bits (low two bits); the rest is the
// queue file content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    int fd = memfd_create("delivered_hdr_fuzz", 0);
    if (fd < 0)
        abort();
    if (size > 1 && write(fd, data + 1, size - 1) != (ssize_t)(size - 1))
        abort();
    VSTREAM *fp = vstream_fdopen(fd, O_RDWR);
    DELIVERED_HDR_INFO *info = delivered_hdr_init(fp, 0, data[0] & (FOLD_OPT_USER | FOLD_OPT_HOST));
    for (const char *addr : {"user@example.com", "a b@example.com", "", "@"})
        (void)delivered_hdr_find(info, addr);
    delivered_hdr_free(info);
    vstream_fclose(fp);
    return 0;
}
