// Fuzzes the xtext decoder (ESMTP parameters from any client) and checks
// that what it decodes encodes back to an equivalent text.
//
// Input: the xtext, up to its first NUL.
#include "xtext.h"
#include "vstring.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static VSTRING *decoded = vstring_alloc(100);
    static VSTRING *encoded = vstring_alloc(100);
    static VSTRING *again = vstring_alloc(100);
    std::string text(reinterpret_cast<const char *>(data), size);

    if (xtext_unquote(decoded, text.c_str()) == nullptr)
        return 0;
    // A decoded NUL ends the C text; compare only up to it.
    std::string plain(vstring_str(decoded));
    xtext_quote(encoded, plain.c_str(), "");
    if (xtext_unquote(again, vstring_str(encoded)) == nullptr ||
        strcmp(vstring_str(again), plain.c_str()) != 0)
        abort();
    return 0;
}
