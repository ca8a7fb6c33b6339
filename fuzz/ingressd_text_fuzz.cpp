// Fuzzes the SMTP server's DATA text loop with what a client sends after
// the 354 reply: the text must end exactly after the first CR LF "." CR LF
// (the 354 counts as a CR LF before the input), and never elsewhere.
#include "fuzz_support.h"
#include "ingressd_text.h"
#include "smtp_stream.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdlib>
#include <fcntl.h>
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
    return 0;
}
