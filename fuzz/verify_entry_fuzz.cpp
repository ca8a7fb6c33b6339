// Fuzzes the parser of the address verification cache value (the cache
// file may hold anything) and checks that a valid entry formats back to
// a value that parses to the same fields.
//
// Input: the stored value, up to its first NUL.
#include "verify_entry.h"
#include "vstring.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static VSTRING *formatted = vstring_alloc(100);
    std::string value(reinterpret_cast<const char *>(data), size);
    (void)verify_entry_leading_status(value.c_str());

    VERIFY_ENTRY entry;
    if (verify_entry_parse(value.c_str(), &entry) != 0)
        return 0;
    if (entry.status < 0 || entry.status > 3 || (entry.probed == 0 && entry.updated == 0))
        abort();
    std::string text(entry.text);
    VERIFY_ENTRY again;
    if (verify_entry_parse(
            verify_entry_format(formatted, entry.status, entry.probed, entry.updated, text.c_str()),
            &again) != 0 ||
        again.status != entry.status || again.probed != entry.probed ||
        again.updated != entry.updated || text != again.text)
        abort();
    return 0;
}
