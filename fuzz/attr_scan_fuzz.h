// attr_scan_fuzz.h - the body shared by the attr_scan0 and attr_scan_plain
// targets: read requests from the input as a service reads them from a
// peer, with every attribute type, a nested group and a trailing table.
#pragma once

#include "attr.h"
#include "fuzz_support.h"
#include "htable.h"
#include "mymalloc.h"
#include "vstring.h"

#include <cstddef>
#include <cstdint>

namespace attr_scan_fuzz {

struct group {
    unsigned number;
    VSTRING *text;
};

inline int scan_group(ATTR_SCAN_MASTER_FN scan, VSTREAM *fp, int flags, void *ptr) {
    auto *g = static_cast<group *>(ptr);
    return scan(fp, flags, RECV_ATTR_INT("inner", &g->number), RECV_ATTR_STR("text", g->text),
                ATTR_TYPE_END);
}

// The first byte picks the reader flags (its low three bits) and whether
// the list ends in a table (bit 3); the rest is what the peer sent. Up to
// eight lists are read, as long as each yields attributes.
inline int run(ATTR_SCAN_MASTER_FN scan, const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    int flags = data[0] & ATTR_FLAG_ALL;
    bool with_table = data[0] & 8;
    fuzz_stream in(data + 1, size - 1);
    VSTREAM *fp = in.get();
    VSTRING *reason = vstring_alloc(10);
    VSTRING *blob = vstring_alloc(10);
    VSTRING *after = vstring_alloc(10);
    group g{0, vstring_alloc(10)};

    for (int request = 0; request < 8; request++) {
        unsigned status = 0;
        unsigned long size_bytes = 0;
        int count;
        if (with_table) {
            HTABLE *table = htable_create(0);
            count = scan(fp, flags, RECV_ATTR_INT("status", &status),
                         RECV_ATTR_LONG("size", &size_bytes), RECV_ATTR_STR("reason", reason),
                         RECV_ATTR_DATA("blob", blob), RECV_ATTR_FUNC(scan_group, &g),
                         RECV_ATTR_STR("after", after), RECV_ATTR_HASH(table), ATTR_TYPE_END);
            htable_free(table, myfree);
        } else {
            count = scan(fp, flags, RECV_ATTR_INT("status", &status),
                         RECV_ATTR_LONG("size", &size_bytes), RECV_ATTR_STR("reason", reason),
                         RECV_ATTR_DATA("blob", blob), RECV_ATTR_FUNC(scan_group, &g),
                         RECV_ATTR_STR("after", after), ATTR_TYPE_END);
        }
        if (count <= 0)
            break;
    }
    vstring_free(reason);
    vstring_free(blob);
    vstring_free(after);
    vstring_free(g.text);
    return 0;
}

} // namespace attr_scan_fuzz
