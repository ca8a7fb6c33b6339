// Fuzzes the pickup service's copy of a maildrop file, written by an
// untrusted user, into the cleanup stream: whatever the file holds, no
// redirect record and no content filter of the user's reach cleanup.
#include "fuzz_support.h"
#include "mail_params.h"
#include "mymalloc.h"
#include "pickup.h"
#include "record.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

char filter[] = "smtp:[127.0.0.1]:10025";
char hostname[] = "host.example";
char mail_name[] = "Vantrel";
char path[] = "maildrop/FUZZ";

void check_cleanup_stream(VSTREAM *cleanup) {
    VSTRING *buf = vstring_alloc(100);
    bool first = true;

    if (vstream_fseek(cleanup, 0, SEEK_SET) != 0)
        abort();
    for (int type; (type = rec_get_raw(cleanup, buf, 0, REC_FLAG_NONE)) > 0; first = false) {
        if (type == REC_TYPE_RDR || type == REC_TYPE_PTR)
            abort();
        if (type == REC_TYPE_FILT && first && strcmp(vstring_str(buf), filter) != 0)
            abort();
        if (type == REC_TYPE_MESG)
            break;
        if (type == REC_TYPE_FILT && !first)
            abort();
    }
    vstring_free(buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    var_filter_xport = filter;
    var_myhostname = hostname;
    var_mail_name = mail_name;
    var_line_limit = 2048;

    // Pointer records are followed: the file must be seekable.
    VSTREAM *qfile = fuzz_memory_file("maildrop_file");
    if (size > 0 && write(vstream_fileno(qfile), data, size) != (ssize_t)size)
        abort();
    VSTREAM *cleanup = fuzz_memory_file("cleanup_stream");
    PICKUP_INFO info;
    pickup_init(&info);
    info.id = mystrdup("FUZZ");
    info.path = path;
    info.st.st_uid = 1000;
    info.st.st_mtime = 1700000000;
    info.st.st_mode = 0100744;
    VSTRING *buf = vstring_alloc(100);
    (void)pickup_copy(qfile, cleanup, &info, buf);
    vstring_free(buf);
    (void)vstream_fflush(cleanup);
    check_cleanup_stream(cleanup);
    pickup_free(&info);
    vstream_fclose(qfile);
    vstream_fclose(cleanup);
    return 0;
}
