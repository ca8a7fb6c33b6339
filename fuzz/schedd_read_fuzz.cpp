// Fuzzes the queue manager's read pass: arbitrary bytes as a queue file
// (on a real, seekable file, so that pointer records and the content skip
// are followed), read in batches of a few recipients until the file is
// exhausted or found corrupt. No input may end the process.
#include "fuzz_support.h"
#include "mail_params.h"
#include "schedd.h"
#include "vstream.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len) {
    int fd = memfd_create("schedd_read_fuzz", 0);
    if (fd < 0 || write(fd, data, len) != static_cast<ssize_t>(len) || lseek(fd, 0, SEEK_SET) != 0)
        abort();

    // What main.cf would set for the VERP record check.
    static char verp_filter[] = DEF_VERP_FILTER;
    var_verp_filter = verp_filter;
    var_schedd_rcpt_limit = 3;
    var_schedd_msg_rcpt_limit = 3;
    SCHEDD_MESSAGE *message = schedd_message_create("active", "FUZZ", 0);
    message->fp = vstream_fdopen(fd, O_RDWR);
    vstream_control(message->fp, CA_VSTREAM_CTL_PATH("active/FUZZ"), CA_VSTREAM_CTL_END);
    // Each pass starts where the last batch ended; a file keeps being read
    // only while the offset moves forward.
    for (long last = -1; schedd_message_read(message) == 0 && message->rcpt_offset > last;) {
        last = message->rcpt_offset;
        recipient_list_free(&message->rcpt_list);
        recipient_list_init(&message->rcpt_list, RCPT_LIST_VARIANT_QUEUE);
        if (message->rcpt_offset == 0)
            break;
    }
    (void)vstream_fclose(message->fp);
    message->fp = nullptr;
    schedd_message_free(message);
    return 0;
}
