// Fuzzes the reading of a Dovecot authentication server's answers: each
// input line while request 7 is pending.
#include "fuzz_support.h"
#include "xsasl.h"
#include "xsasl_dovecot.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    VSTRING *reply = vstring_alloc(10);
    VSTRING *user = vstring_alloc(10);
    size_t pos = 0;
    while (pos <= input.size()) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(pos, end - pos);
        pos = end + 1;
        int has_user = 0;
        int result = xsasl_dovecot_parse_reply(line.data(), 7, reply, user, &has_user);
        if (result != 0 && result != XSASL_AUTH_MORE && result != XSASL_AUTH_DONE &&
            result != XSASL_AUTH_FAIL)
            abort();
        // What reaches a reply or a log is printable.
        if (result == XSASL_AUTH_FAIL)
            for (const char *cp = vstring_str(reply); *cp; cp++)
                if (static_cast<unsigned char>(*cp) < ' ' || *cp == 0x7f)
                    abort();
        if (has_user && strpbrk(vstring_str(user), "\r\n\t") != nullptr)
            abort();
    }
    vstring_free(user);
    vstring_free(reply);
    return 0;
}
