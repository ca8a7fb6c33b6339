// Fuzzes mac_expand() with every flag and a small table of values that
// refer to each other (conditionals, a loop, a doubling chain). The chain
// is short: each $d1 costs 512 references, so the bound on the references
// of one expansion is reached by patterns that repeat it, while most
// inputs stay cheap.
#include "fuzz_support.h"
#include "mac_expand.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct entry {
    const char *name;
    const char *value;
};

constexpr entry table[] = {
    {.name = "myhostname", .value = "mail.example.com"},
    {.name = "mydomain", .value = "example.com"},
    {.name = "empty", .value = ""},
    {.name = "client", .value = "$client_name[$client_address]"},
    {.name = "client_name", .value = "unknown"},
    {.name = "client_address", .value = "192.0.2.1"},
    {.name = "cond", .value = "${myhostname?yes}${empty:no}${undefined:$(mydomain)}"},
    {.name = "loop", .value = "$loop"},
    {.name = "broken", .value = "${unterminated"},
    {.name = "d1", .value = "$d2$d2"},
    {.name = "d2", .value = "$d3$d3"},
    {.name = "d3", .value = "$d4$d4"},
    {.name = "d4", .value = "$d5$d5"},
    {.name = "d5", .value = "$d6$d6"},
    {.name = "d6", .value = "$d7$d7"},
    {.name = "d7", .value = "$d8$d8"},
    {.name = "d8", .value = "$d9$d9"},
    {.name = "d9", .value = "$d10$d10"},
    {.name = "d10", .value = "x"},
};

const char *lookup(const char *name, int mode, void *context) {
    if (mode != MAC_EXP_MODE_PROBE && mode != MAC_EXP_MODE_VALUE)
        abort();
    ++*static_cast<int *>(context);
    for (const entry &e : table)
        if (strcmp(e.name, name) == 0)
            return e.value;
    return nullptr;
}

} // namespace

// The first byte picks the flags (low three bits) and a filter (bit 3);
// the rest is the pattern.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    int flags = data[0] & (MAC_EXP_FLAG_NESTED | MAC_EXP_FLAG_NO_RESET | MAC_EXP_FLAG_SCAN_ONLY);
    const char *filter = (data[0] & 8) ? "abcdefghijklmnopqrstuvwxyz0123456789.-" : nullptr;
    std::string pattern(reinterpret_cast<const char *>(data + 1), size - 1);
    VSTRING *result = vstring_alloc(10);
    vstring_strcpy(result, "kept:");
    int lookups = 0;

    int status = mac_expand(result, pattern.c_str(), flags, filter, lookup, &lookups);
    if (status & ~(MAC_PARSE_FAILED | MAC_PARSE_UNDEFINED))
        abort();
    if (strlen(vstring_str(result)) > static_cast<size_t>(VSTRING_LEN(result)))
        abort();
    if ((flags & (MAC_EXP_FLAG_NO_RESET | MAC_EXP_FLAG_SCAN_ONLY)) &&
        strncmp(vstring_str(result), "kept:", 5) != 0)
        abort();
    vstring_free(result);
    return 0;
}
