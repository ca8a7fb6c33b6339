// Fuzzes the block-list lookup service's request reader on arbitrary
// client bytes, and the query name made from what it accepted: a request
// that reads must give a name that ends with its list domain.
#include "fuzz_support.h"
#include "listlogd_query.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_stream in(data, size);
    VSTRING *domain = vstring_alloc(100), *addr = vstring_alloc(100), *query = vstring_alloc(100);
    int label = 0;
    if (listlogd_read_request(in.get(), domain, addr, &label) == 0) {
        listlogd_query_name(query, vstring_str(domain), vstring_str(addr));
        size_t qlen = VSTRING_LEN(query), dlen = VSTRING_LEN(domain);
        if (qlen < dlen || memcmp(vstring_str(query) + qlen - dlen, vstring_str(domain), dlen))
            abort();
    }
    vstring_free(domain);
    vstring_free(addr);
    vstring_free(query);
    return 0;
}
