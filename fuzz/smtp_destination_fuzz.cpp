// Fuzzes the SMTP client's next-hop parser with destinations as the queue
// manager and the settings give them.
#include "fuzz_support.h"
#include "mymalloc.h"
#include "smtp.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string dest(reinterpret_cast<const char *>(data), size);
    dest.resize(strlen(dest.c_str()));
    VSTRING *why = vstring_alloc(10);
    char *host = nullptr;
    unsigned port = 0;
    if (char *buf = smtp_parse_destination(dest.c_str(), "smtp", &host, &port, why)) {
        // The host comes from the copy, and the port is never 0.
        if (port == 0 || host < buf || host > buf + strlen(dest.c_str()))
            abort();
        myfree(buf);
    } else if (VSTRING_LEN(why) == 0) {
        abort();
    }
    vstring_free(why);
    return 0;
}
