// Fuzzes base64_decode() (SASL and attribute-list data arrive base64
// encoded) and checks that what it accepts survives a round trip.
#include "base64_code.h"
#include "fuzz_support.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    auto len = static_cast<ssize_t>(size);
    VSTRING *decoded = vstring_alloc(10);
    VSTRING *encoded = vstring_alloc(10);
    VSTRING *again = vstring_alloc(10);

    // Any bytes encode, and decode back to themselves.
    base64_encode(encoded, text, len);
    if (base64_decode(again, vstring_str(encoded), VSTRING_LEN(encoded)) == nullptr ||
        VSTRING_LEN(again) != len || memcmp(vstring_str(again), text, size) != 0)
        abort();

    // What decodes, re-encoded, decodes to the same bytes.
    if (base64_decode(decoded, text, len) != nullptr) {
        base64_encode(encoded, vstring_str(decoded), VSTRING_LEN(decoded));
        if (base64_decode(again, vstring_str(encoded), VSTRING_LEN(encoded)) == nullptr ||
            VSTRING_LEN(again) != VSTRING_LEN(decoded) ||
            memcmp(vstring_str(again), vstring_str(decoded), VSTRING_LEN(decoded)) != 0)
            abort();
    }
    vstring_free(decoded);
    vstring_free(encoded);
    vstring_free(again);
    return 0;
}
