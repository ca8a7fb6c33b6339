// record_dump - the records of a queue file as text, one line each, for
// the golden-output tests:
//
//     <offset> <type letter> <length> <data>
//
// Records are read as they stand (no pointer following, no skipping);
// with -p they are read in reading order instead: pointer records are
// followed and padding is skipped, as queue-file readers do, and each
// line shows the offset where the record was found.
// Bytes outside printable ASCII in the data are shown as \xHH, "\" as
// "\\". The last line is "end <offset>" (the file length), or
// "error <offset>" when a record is malformed (exit status 1); with -p
// the last line is "end <offset>" after the end record (where it ended).
//
// usage: record_dump [-p] file
#include "msg.h"
#include "msg_vstream.h"
#include "record.h"
#include "vstream.h"
#include "vstring.h"

#include <cstring>
#include <fcntl.h>

namespace {

// The size of the record just read: type byte, length bytes, data.
off_t record_size(const VSTRING *buf) {
    off_t len = (off_t)VSTRING_LEN(buf);
    off_t length_bytes = 1;
    for (off_t rest = len >> 7; rest; rest >>= 7)
        ++length_bytes;
    return 1 + length_bytes + len;
}

} // namespace

int main(int argc, char **argv) {
    msg_vstream_init(argv[0], VSTREAM_ERR);
    int flags = REC_FLAG_NONE;
    if (argc == 3 && strcmp(argv[1], "-p") == 0) {
        flags = REC_FLAG_FOLLOW_PTR | REC_FLAG_SKIP_DTXT;
        --argc;
        ++argv;
    }
    if (argc != 2)
        msg_fatal("usage: record_dump [-p] file");
    VSTREAM *fp = vstream_fopen(argv[1], O_RDONLY, 0);
    if (fp == nullptr)
        msg_fatal("open %s: %m", argv[1]);

    VSTRING *buf = vstring_alloc(100);
    int status = 0;
    for (;;) {
        off_t offset = vstream_ftell(fp);
        int type = rec_get_raw(fp, buf, 0, flags);
        // Offset of the record itself, after any pointers were followed.
        if (flags != REC_FLAG_NONE && type >= 0)
            offset = vstream_ftell(fp) - record_size(buf);
        if (type == REC_TYPE_EOF) {
            vstream_printf("end %ld\n", (long)offset);
            break;
        }
        if (type < 0) {
            vstream_printf("error %ld\n", (long)offset);
            status = 1;
            break;
        }
        vstream_printf("%ld %c %ld ", (long)offset, type, (long)VSTRING_LEN(buf));
        for (const char *cp = vstring_str(buf); cp < vstring_end(buf); ++cp) {
            unsigned char ch = (unsigned char)*cp;
            if (ch == '\\')
                vstream_printf("\\\\");
            else if (ch < 0x20 || ch > 0x7e)
                vstream_printf("\\x%02X", ch);
            else
                VSTREAM_PUTC(ch, VSTREAM_OUT);
        }
        VSTREAM_PUTC('\n', VSTREAM_OUT);
        // In reading order the end record is the last one read.
        if (flags != REC_FLAG_NONE && type == REC_TYPE_END) {
            vstream_printf("end %ld\n", (long)vstream_ftell(fp));
            break;
        }
    }
    vstream_fflush(VSTREAM_OUT);
    vstring_free(buf);
    vstream_fclose(fp);
    return status;
}
