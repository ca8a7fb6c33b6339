// record_dump - the records of a queue file as text, one line each, for
// the golden-output tests:
//
//     <offset> <type letter> <length> <data>
//
// Records are read as they stand (no pointer following, no skipping);
// with -p they are read in reading order instead, as queue-file readers
// do: each pointer record is shown and then followed (offset 0: read on),
// and the dump ends after the end record. Sorted by offset, that dump is
// the file order of the records that are still in use: an edited file
// also holds stale bytes that a linear reader could not parse.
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

#include <cstdlib>
#include <cstring>
#include <fcntl.h>

int main(int argc, char **argv) {
    msg_vstream_init(argv[0], VSTREAM_ERR);
    bool follow = false;
    if (argc == 3 && strcmp(argv[1], "-p") == 0) {
        follow = true;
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
        int type = rec_get_raw(fp, buf, 0, REC_FLAG_NONE);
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
        if (follow && type == REC_TYPE_PTR) {
            long target = strtol(vstring_str(buf), nullptr, 10);
            if (target > 0 && vstream_fseek(fp, target, SEEK_SET) < 0) {
                vstream_printf("error %ld\n", target);
                status = 1;
                break;
            }
        }
        // In reading order the end record is the last one read.
        if (follow && type == REC_TYPE_END) {
            vstream_printf("end %ld\n", (long)vstream_ftell(fp));
            break;
        }
    }
    vstream_fflush(VSTREAM_OUT);
    vstring_free(buf);
    vstream_fclose(fp);
    return status;
}
