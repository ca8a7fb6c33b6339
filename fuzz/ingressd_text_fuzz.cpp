// Fuzzes the SMTP server's DATA text loop with what a client sends after
// the 354 reply: the text must end exactly after the first CR LF "." CR LF
// (the 354 counts as a CR LF before the input), and never elsewhere.
#include "fuzz_support.h"
#include "ingressd_text.h"
#include "rec_type.h"
#include "smtp_stream.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/mman.h>

namespace {

// Line bounds: none, and small ones that cut lines everywhere. A bound of
// one would cut "." CR LF itself, which no configuration allows.
constexpr ssize_t line_limits[] = {0, 2, 3, 7, 64};

// Where the text ends in the input, or npos when it never does.
size_t expected_end(std::string_view input) {
    std::string_view marker = "\r\n.\r\n";
    if (input.substr(0, 3) == ".\r\n")
        return 3;
    size_t at = input.find(marker);
    return at == std::string_view::npos ? at : at + marker.size();
}

// The bytes that an SMTP peer gets: lines with CR LF, pieces without.
int put_smtp(void *context, int type, const char *data, ssize_t len) {
    std::string *wire = static_cast<std::string *>(context);
    wire->append(data, len);
    if (type == REC_TYPE_NORM)
        wire->append("\r\n");
    return type;
}

// Passed on to an SMTP peer after our 354, the text must not hold the
// peer's end marker: what followed would reach it as commands.
void check_smtp_copy(const uint8_t *data, size_t size, INGRESSD_TEXT text) {
    fuzz_stream in(data, size);
    VSTREAM *client = in.get();
    VSTRING *buf = vstring_alloc(10);
    std::string wire;
    off_t act_size = 0;
    int err = 0;

    text.act_size = &act_size;
    text.err = &err;
    text.put = put_smtp;
    text.context = &wire;
    vstream_control(client, CA_VSTREAM_CTL_EXCEPT, CA_VSTREAM_CTL_END);
    (void)vstream_setjmp(client, [&] { ingressd_text_copy(&text, client, buf, nullptr); });
    if (wire.rfind(".\r\n", 0) == 0 || wire.find("\r\n.\r\n") != std::string::npos)
        abort();
    vstring_free(buf);
}

} // namespace

// The first byte picks the line bound (low three bits) and a size limit
// (the rest, in units of 16 bytes, 0 for none); the rest is the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
    fuzz_stream in(data + 1, size - 1);
    VSTREAM *client = in.get();
    int fd = memfd_create("ingressd_text_fuzz", 0);
    if (fd < 0)
        abort();
    VSTREAM *out = vstream_fdopen(fd, O_RDWR);
    VSTRING *buf = vstring_alloc(10);
    off_t act_size = 0;
    int err = 0;
    INGRESSD_TEXT text = {.line_limit = line_limits[(data[0] & 7) % std::size(line_limits)],
                          .size_limit = (data[0] >> 3) * 16,
                          .queue_id = nullptr,
                          .act_size = &act_size,
                          .err = &err};

    vstream_control(client, CA_VSTREAM_CTL_EXCEPT, CA_VSTREAM_CTL_END);
    bool ended = vstream_setjmp(client, [&] { ingressd_text_copy(&text, client, buf, out); }) == 0;
    size_t want = expected_end(input);
    if (ended != (want != std::string_view::npos))
        abort();
    if (ended) {
        // What the loop left unread starts right after the marker.
        size_t rest = 0;
        while (VSTREAM_GETC(client) != VSTREAM_EOF)
            rest++;
        if (input.size() - rest != want)
            abort();
    }
    if (text.size_limit > 0 && act_size > text.size_limit)
        abort();
    vstring_free(buf);
    vstream_fclose(out);
    check_smtp_copy(data + 1, size - 1, text);
    return 0;
}
