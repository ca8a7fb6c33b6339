// rec_attr_map.cpp - named attributes that travel in records of their own.
#include "rec_attr_map.h"

#include "rec_type.h"

#include <string_view>

namespace {

struct attr_record {
    std::string_view name;
    int type;
};

// These names have to match the attribute names exactly, case included.
constexpr attr_record attr_records[] = {
    {.name = "dsn_orig_rcpt", .type = REC_TYPE_DSN_ORCPT},
    {.name = "notify_flags", .type = REC_TYPE_DSN_NOTIFY},
    {.name = "envelope_id", .type = REC_TYPE_DSN_ENVID},
    {.name = "ret_flags", .type = REC_TYPE_DSN_RET},
    {.name = "create_time", .type = REC_TYPE_CTIME},
};

} // namespace

// Compares contents, not pointers, row by row. attr_name must not be null, and 0 tells the caller
// that the name has no record type of its own.
int rec_attr_map(const char *attr_name) {
    for (const attr_record &row : attr_records)
        if (row.name == attr_name)
            return row.type;
    return 0;
}
