// mapgen - builds indexed lookup tables from "key value" text files, and
// queries, lists and edits existing tables.
#include "mapgen_line.h"
#include "mapgen_tool.h"
#include "msg.h"
#include "vstring.h"

#include <cstring>

namespace {

// Gives the engine the style of a plain key and value table and hands control to it. Each logical
// line is split in place and its parts stored. A line lacking either part is warned about and
// skipped, while a key ending in a colon is warned about but still stored, colon included.
void parse_entry(MKMAP *mkmap, VSTRING *line, const char *source, int lineno) {
    MAPGEN_ENTRY entry = mapgen_split_line(vstring_str(line));

    if (entry.key == nullptr || entry.value == nullptr) {
        msg_warn("%s, line %d: expected format: key whitespace value", source, lineno);
        return;
    }
    size_t key_len = strlen(entry.key);
    // A key that is not null has at least one byte, so the index cannot wrap.
    if (entry.key[key_len - 1] == ':')
        msg_warn("%s, line %d: record is in \"key: value\" format; is this an alias file?", source,
                 lineno);
    mkmap_append(mkmap, entry.key, entry.value);
}

constexpr MAPGEN_STYLE mapgen_style = {
    .options = "Nbc:d:fhimnopq:rsvw",
    .message_queries = true,
    .separator = "\t",
    .parse = parse_entry,
    .finish = nullptr,
};

} // namespace

int main(int argc, char **argv) {
    return mapgen_main(argc, argv, mapgen_style);
}
