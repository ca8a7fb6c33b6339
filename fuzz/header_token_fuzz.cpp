// Fuzzes the header value tokenizer (Content-Type and other structured
// header values from any client) and checks the tokens it returns.
//
// Input: byte 0 picks the token count (bits 0-2: 1..8), the terminator
// (bit 3: ";" or none) and the specials (bit 4: RFC 2045 or RFC 822); the
// rest is the header value.
#include "header_token.h"
#include "vstring.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check_token(const HEADER_TOKEN &token, const char *specials, const VSTRING *buf) {
    const char *start = vstring_str(buf);
    const char *value = token.u.value;
    if (value < start || value > start + VSTRING_LEN(buf))
        abort();
    switch (token.type) {
    case HEADER_TOKEN_QUOTED:
        break;
    case HEADER_TOKEN_WORD:
        if (*value == 0)
            abort();
        for (const char *cp = value; *cp; ++cp) {
            unsigned char ch = static_cast<unsigned char>(*cp);
            if (ch <= ' ' || ch == 127 || strchr(specials, ch))
                abort();
        }
        break;
    default:
        if (value[0] != token.type || value[1] != 0)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    ssize_t token_len = (data[0] & 7) + 1;
    int terminator = (data[0] & 8) ? ';' : 0;
    const char *specials =
        (data[0] & 16) ? HEADER_TOKEN_RFC2045_SPECIALS : HEADER_TOKEN_RFC822_SPECIALS;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    HEADER_TOKEN token[8];
    VSTRING *buf = vstring_alloc(10);
    const char *ptr = text.c_str();
    const char *end = ptr + strlen(ptr);

    for (;;) {
        const char *before = ptr;
        ssize_t count = header_token(token, token_len, buf, &ptr, specials, terminator);
        if (ptr < before || ptr > end || count < -1 || count > token_len)
            abort();
        if (count < 0)
            break;
        if (ptr == before) // no progress: the caller's loop would never end
            abort();
        for (ssize_t n = 0; n < count; ++n)
            check_token(token[n], specials, buf);
    }
    if (ptr != end)
        abort();
    vstring_free(buf);
    return 0;
}
