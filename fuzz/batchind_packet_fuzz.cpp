// Fuzzes the QMQP packet reader of batchind: the outer length, the
// message, the sender with its VERP form and the recipient list, then the
// copy of the message text into records, on arbitrary client bytes. The
// line splitter must hand out every byte of the message exactly once.
#include "batchind.h"
#include "fuzz_support.h"
#include "mail_params.h"
#include "mymalloc.h"
#include "netstring.h"
#include "rec_type.h"
#include "vstream.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace {

// Small limits, so that inputs reach the cut lines and the size errors.
constexpr int line_limit = 64;
constexpr long message_limit = 4096;

VSTREAM *discard_stream() {
    static VSTREAM *fp = vstream_fopen("/dev/null", O_WRONLY, 0);
    if (fp == nullptr)
        abort();
    return fp;
}

// The pieces, each N piece with the newline that ended it, give back the
// message.
void check_line_split(const VSTRING *message) {
    std::string joined;
    ssize_t offset = 0;
    const char *start;
    ssize_t len;
    int type;

    while ((type = batchind_next_line(message, &offset, &start, &len)) != 0) {
        if (len < 0 || len > line_limit || (type != REC_TYPE_NORM && type != REC_TYPE_CONT))
            abort();
        joined.append(start, static_cast<size_t>(len));
        if (type == REC_TYPE_NORM)
            joined += '\n';
    }
    if (joined.size() != static_cast<size_t>(VSTRING_LEN(message)) ||
        memcmp(joined.data(), vstring_str(message), joined.size()) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    var_line_limit = line_limit;
    var_message_limit = message_limit;
    var_verp_filter = const_cast<char *>("-=+");
    var_myhostname = const_cast<char *>("mx.example");
    var_mail_name = const_cast<char *>("Vantrel");

    fuzz_stream in(data, size);
    BATCHIND_STATE state = {};
    state.client = in.get();
    state.cleanup = discard_stream();
    state.message = vstring_alloc(100);
    state.buf = vstring_alloc(100);
    state.why_rejected = vstring_alloc(10);
    state.name = state.addr = state.port = state.namaddr = state.rfc_addr =
        const_cast<char *>("unknown");
    state.queue_id = const_cast<char *>("FUZZ");
    state.protocol = "QMQP";

    netstring_setup(state.client, 10);
    bool read_all = false;
    int code = vstream_setjmp(state.client, [&] {
        (void)netstring_get_length(state.client);
        batchind_read_content(&state);
        batchind_copy_sender(&state);
        batchind_write_attributes(&state);
        batchind_copy_recipients(&state);
        read_all = true;
    });
    if (code != 0 && code != NETSTRING_ERR_EOF && code != NETSTRING_ERR_FORMAT &&
        code != NETSTRING_ERR_SIZE)
        abort();
    if (VSTRING_LEN(state.message) > message_limit)
        abort();
    if (read_all) {
        check_line_split(state.message);
        if (state.err == 0)
            batchind_write_content(&state);
    }
    vstream_fpurge(state.cleanup, VSTREAM_PURGE_BOTH);
    vstring_free(state.message);
    vstring_free(state.buf);
    vstring_free(state.why_rejected);
    if (state.sender)
        myfree(state.sender);
    if (state.recipient)
        myfree(state.recipient);
    return 0;
}
