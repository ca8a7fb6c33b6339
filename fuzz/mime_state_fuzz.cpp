// Fuzzes the MIME parser with arbitrary record sequences (message content
// from any client, in any option mode), checking what the callbacks see.
//
// Input: byte 0 the MIME_OPTION_* bits; byte 1 the limits (bits 0-1
// mime_nesting_limit 0..3, bit 2 a small header_size_limit, bit 3 a small
// mime_boundary_length_limit); then records of one type byte (low two
// bits: N, L, N, or the end of the content), one length byte and the data.
#include "mail_params.h"
#include "mime_state.h"
#include "rec_type.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int record_types[] = {REC_TYPE_NORM, REC_TYPE_CONT, REC_TYPE_NORM, REC_TYPE_XTRA};

volatile unsigned body_sum; // keeps the reads below from being optimised out

struct checks {
    int flags;
};

void head_out(void *, int header_class, const HEADER_OPTS *, VSTRING *buf, off_t offset) {
    if (header_class < MIME_HDR_FIRST || header_class > MIME_HDR_LAST || offset < 0 ||
        VSTRING_LEN(buf) == 0)
        abort();
}

void body_out(void *context, int rec_type, const char *text, ssize_t len, off_t offset) {
    if ((rec_type != REC_TYPE_NORM && rec_type != REC_TYPE_CONT) || len < 0 || offset < 0)
        abort();
    // Touch every byte, so that a pointer past the record is found.
    unsigned sum = 0;
    for (ssize_t n = 0; n < len; ++n)
        sum += static_cast<unsigned char>(text[n]);
    body_sum = sum;
    (void)context;
}

void err_print(void *context, int err_flag, const char *, ssize_t len) {
    auto *state = static_cast<checks *>(context);
    // One bit at a time, each at most once.
    if ((err_flag & (err_flag - 1)) != 0 || (state->flags & err_flag) || len < 0)
        abort();
    state->flags |= err_flag;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    var_mime_maxdepth = data[1] & 3;
    var_header_limit = (data[1] & 4) ? 64 : DEF_HEADER_LIMIT;
    var_mime_bound_len = (data[1] & 8) ? 4 : DEF_MIME_BOUND_LEN;
    checks seen{.flags = 0};
    MIME_STATE *state =
        mime_state_alloc(data[0], head_out, nullptr, body_out, nullptr, err_print, &seen);
    int err_flags = 0;

    for (size_t pos = 2; pos + 2 <= size;) {
        int rec_type = record_types[data[pos] & 3];
        size_t len = data[pos + 1];
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        // A copy of exactly len bytes: reading past it is an error.
        char *text = static_cast<char *>(malloc(len ? len : 1));
        for (size_t n = 0; n < len; ++n)
            text[n] = static_cast<char>(data[pos + n]);
        err_flags = mime_state_update(state, rec_type, text, static_cast<ssize_t>(len));
        free(text);
        pos += len;
    }
    err_flags = mime_state_update(state, REC_TYPE_XTRA, "", 0);
    if (err_flags != seen.flags)
        abort();
    if (err_flags)
        (void)mime_state_error(err_flags);
    mime_state_free(state);
    return 0;
}
