// Fuzzes the SMTP client's reading of a cached session's properties, as
// the connection cache service hands them back: the destination property,
// a NUL, then the endpoint property.
#include "fuzz_support.h"
#include "smtp_reuse.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t split = input.find('\0');
    std::string dest = split == std::string::npos ? "" : input.substr(0, split);
    std::string endp = split == std::string::npos ? input : input.substr(split + 1);
    endp.resize(strlen(endp.c_str()));
    VSTRING *dest_prop = vstring_alloc(10);
    VSTRING *endp_prop = vstring_alloc(10);
    vstring_strcpy(dest_prop, dest.c_str());
    vstring_strcpy(endp_prop, endp.c_str());
    int fd = open("/dev/null", O_RDWR);
    if (SMTP_SESSION *session = smtp_session_activate(fd, dest_prop, endp_prop)) {
        // A session always comes back marked as taken from the cache.
        if (!(session->features & SMTP_FEATURE_FROM_CACHE) || session->reuse_count < 1)
            abort();
        smtp_session_free(session);
    } else {
        close(fd);
    }
    vstring_free(dest_prop);
    vstring_free(endp_prop);
    return 0;
}
