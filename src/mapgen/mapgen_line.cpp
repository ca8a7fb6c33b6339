// mapgen_line.cpp - one logical line of a table source.
#include "mapgen_line.h"

#include "stringops.h"

#include <cstring>

namespace {

// Cuts a line by writing null bytes into the caller's buffer, so both results point into it and
// last only as long as it does.
constexpr const char *key_end_bytes = " \t\r\n";

} // namespace

MAPGEN_ENTRY mapgen_split_line(char *line) {
    MAPGEN_ENTRY entry = {.key = nullptr, .value = nullptr};
    size_t key_len = strcspn(line, key_end_bytes);
    char *rest = line + key_len;

    rest += strspn(rest, key_end_bytes);
    *trimblanks(rest, 0) = 0;
    // This must follow the search for the value: in "key value" it overwrites the blank from which
    // strspn() starts.
    line[key_len] = 0;
    if (key_len > 0)
        entry.key = line;
    if (*rest != 0)
        entry.value = rest;
    return entry;
}
