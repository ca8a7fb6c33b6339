// Fuzzes the mail filter client's reply reader: the input is everything a
// filter answers, from the negotiation reply through the replies to
// HELO, MAIL, RCPT, DATA, the unknown command and the message content up
// to the end of body with its modification requests. Whatever arrives,
// each event must end with a reply or the default reply, never a panic.
#include "fuzz_support.h"
#include "milter.h"
#include "milter8.h"
#include "milter8_private.h"
#include "record.h"
#include "vstream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct source {
    const uint8_t *data;
    size_t len;
    size_t pos;
};

// Filter answers come from the input; the client's packets go to /dev/null.
ssize_t read_input(int, void *buf, size_t len, int, void *context) {
    auto *in = static_cast<source *>(context);
    size_t count = std::min({len, in->len - in->pos, static_cast<size_t>(37)});
    memcpy(buf, in->data + in->pos, count);
    in->pos += count;
    return static_cast<ssize_t>(count);
}

VSTREAM *content_file() {
    int fd = memfd_create("milter8_content", 0);
    if (fd < 0)
        abort();
    VSTREAM *fp = vstream_fdopen(fd, O_RDWR);
    vstream_control(fp, CA_VSTREAM_CTL_PATH("content"), CA_VSTREAM_CTL_END);
    for (const char *line : {"Received: by us", "Subject: fuzz", "", "body line"})
        rec_fputs(fp, REC_TYPE_NORM, line);
    rec_fputs(fp, REC_TYPE_XTRA, "");
    if (vstream_fflush(fp) != 0)
        abort();
    return fp;
}

const char *edit_fails_sometimes(void *context, const char *, const char *, const char *) {
    return *static_cast<const uint8_t *>(context) & 0x10 ? "550 5.7.1 edit refused" : nullptr;
}

const char *edit_header(void *, long, const char *, const char *, const char *) {
    return nullptr;
}

const char *del_header(void *, long, const char *) {
    return nullptr;
}

const char *edit_from(void *, const char *, const char *) {
    return nullptr;
}

const char *edit_rcpt(void *, const char *) {
    return nullptr;
}

const char *edit_body(void *, int, VSTRING *) {
    return nullptr;
}

constexpr const char *protocols[] = {"6", "4", "3", "2"};

} // namespace

// The first byte picks the protocol setting (low two bits), whether an
// edit fails (bit 4) and soft_bounce (bit 5); the rest is the answers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    static VSTREAM *qfile = content_file();
    uint8_t control = data[0];
    source input{data + 1, size - 1, 0};

    MILTERS *milters = milter_new("", 5, 5, 5, "6", "tempfail", nullptr);
    milter_edit_callback(milters, edit_fails_sometimes, edit_header, edit_header, del_header,
                         edit_from, edit_rcpt, nullptr, edit_rcpt, edit_body, &control);
    MILTER8 *milter =
        milter8_alloc("unix:fuzz", 5, 5, 5, protocols[control & 3], "tempfail", milters);
    milters->milter_list = &milter->m;
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        abort();
    milter->fp = vstream_fdopen(fd, O_RDWR);
    vstream_control(milter->fp, CA_VSTREAM_CTL_DOUBLE, CA_VSTREAM_CTL_READ_FN(read_input),
                    CA_VSTREAM_CTL_CONTEXT(&input), CA_VSTREAM_CTL_PATH("fuzz_input"),
                    CA_VSTREAM_CTL_END);

    if (milter8_handshake(milter) == 0) {
        milter->state = MILTER8_STAT_ENVELOPE;
        const char *sender[] = {"<s@example.com>", "SIZE=10", nullptr};
        const char *rcpt[] = {"<r@example.com>", nullptr};
        milter_helo_event(milters, "helo.example", 1);
        milter_mail_event(milters, sender);
        milter_rcpt_event(milters, 0, rcpt);
        milter_data_event(milters);
        milter_unknown_event(milters, "XYZZY");
        milter_message(milters, qfile, 0);
        milter_other_event(milters);
        milter_abort(milters);
    }
    milter_free(milters);
    return 0;
}
