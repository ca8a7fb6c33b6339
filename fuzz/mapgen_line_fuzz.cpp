// Fuzzes the table source reader: logical lines of any text split into a
// key without white space and a value without white space at its ends.
#include "fuzz_support.h"
#include "mapgen_line.h"
#include "readlline.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *white = " \t\r\n";

void check_entry(const MAPGEN_ENTRY &entry) {
    if (entry.key != nullptr && (*entry.key == 0 || strpbrk(entry.key, white) != nullptr))
        abort();
    if (entry.value != nullptr) {
        size_t len = strlen(entry.value);
        if (len == 0 || strchr(white, entry.value[0]) != nullptr ||
            strchr(white, entry.value[len - 1]) != nullptr)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len) {
    fuzz_stream input(data, len);
    VSTRING *line = vstring_alloc(100);
    int lineno = 0;

    while (readlline(line, input.get(), &lineno) != nullptr)
        check_entry(mapgen_split_line(vstring_str(line)));
    vstring_free(line);
    return 0;
}
