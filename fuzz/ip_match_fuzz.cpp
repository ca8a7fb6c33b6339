// Fuzzes ip_match_parse() and ip_match_execute(): IPv4 octet patterns such
// as 127.0.0.[2;4..6], and the byte code they compile to.
#include "fuzz_support.h"
#include "ip_match.h"
#include "mymalloc.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>
#include <string>

// The first four bytes are the address to match, the rest the pattern.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    const char *addr = reinterpret_cast<const char *>(data);
    std::string pattern(reinterpret_cast<const char *>(data + 4), size - 4);
    VSTRING *byte_codes = vstring_alloc(10);

    if (ip_match_parse(byte_codes, pattern.data()) == nullptr) {
        char *saved = ip_match_save(byte_codes);
        int matched = ip_match_execute(saved, addr);

        // The printed form of the byte code compiles to a pattern that
        // decides the same.
        VSTRING *printable = vstring_alloc(10);
        VSTRING *again = vstring_alloc(10);
        ip_match_dump(printable, saved);
        if (ip_match_parse(again, vstring_str(printable)) != nullptr ||
            ip_match_execute(vstring_str(again), addr) != matched)
            abort();
        vstring_free(printable);
        vstring_free(again);
        myfree(saved);
    }
    vstring_free(byte_codes);
    return 0;
}
