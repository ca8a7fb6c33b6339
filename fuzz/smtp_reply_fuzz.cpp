// Fuzzes the SMTP client's reply reader with server replies.
#include "fuzz_support.h"
#include "mail_params.h"
#include "smtp.h"
#include "smtp_stream.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    var_line_limit = 256;
    fuzz_stream input(data, size);
    VSTREAM *stream = input.get();
    smtp_stream_setup(stream, 10, 0);
    SMTP_SESSION *session = smtp_session_alloc(stream, "dest", "mx.test", "127.0.0.2", 25, 0, 0);
    session->features |= SMTP_FEATURE_PIPELINING;
    (void)vstream_setjmp(stream, [&] {
        for (;;) {
            SMTP_RESP *resp = smtp_chat_resp(session);
            // A reply ends only on a line of three digits.
            if (resp->code < 0 || resp->code > 999)
                abort();
            // The status is always one of the reply's class, or 5.5.0.
            if (strlen(resp->dsn) < 5 ||
                (resp->dsn[0] != '0' + resp->code / 100 && strcmp(resp->dsn, "5.5.0") != 0))
                abort();
        }
    });
    session->stream = nullptr; // the fuzz stream owns it
    smtp_session_free(session);
    return 0;
}
