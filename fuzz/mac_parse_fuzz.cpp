// Fuzzes mac_parse(): $name references in configuration and table values.
#include "fuzz_support.h"
#include "mac_parse.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each piece must be a terminated text of the right type; a reference
// that names "undefined" reports itself so, to exercise the status bits.
int check_piece(int type, VSTRING *buf, void *context) {
    if (type != MAC_PARSE_TEXT && type != MAC_PARSE_REF)
        abort();
    if (strlen(vstring_str(buf)) > static_cast<size_t>(VSTRING_LEN(buf)))
        abort();
    ++*static_cast<int *>(context);
    return type == MAC_PARSE_REF && strcmp(vstring_str(buf), "undefined") == 0 ? MAC_PARSE_UNDEFINED
                                                                               : MAC_PARSE_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    int pieces = 0;
    int status = mac_parse(text.c_str(), check_piece, &pieces);
    if (status & ~(MAC_PARSE_FAILED | MAC_PARSE_UNDEFINED))
        abort();
    if (text.c_str()[0] == 0 && (pieces != 0 || status != MAC_PARSE_OK))
        abort();
    return 0;
}
