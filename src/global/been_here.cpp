// been_here.cpp - a bounded duplicate filter.
#include "been_here.h"

#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstring.h"

#include <cstdarg>

// Remembers strings in a hash table and reports whether one was seen before, 1 for yes and 0 for
// no. The formatted calls build their text in a temporary buffer and then meet the fixed-string
// calls in been_here_test, so both kinds share one set of keys. The check variants look without
// adding. A filter starts with been_here_init and ends with been_here_free, which also releases
// the table.
BH_TABLE *been_here_init(int limit, int flags) {
    BH_TABLE *dup_filter = static_cast<BH_TABLE *>(mymalloc(sizeof(*dup_filter)));

    dup_filter->limit = limit;
    dup_filter->flags = flags;
    dup_filter->table = htable_create(0);
    return dup_filter;
}

void been_here_free(BH_TABLE *dup_filter) {
    htable_free(dup_filter->table, nullptr);
    myfree(dup_filter);
}

namespace {

// Whether string was remembered; remembers a new one when asked to and
// the filter has room.
int been_here_test(BH_TABLE *dup_filter, const char *string, bool remember) {
    char *folded = nullptr;
    const char *key = string;

    // Folding works on a private copy, because lowercase changes its argument in place and string
    // belongs to the caller. With BH_OPT_FOLD, "Joe" and "joe" become the same key.
    if (dup_filter->flags & BH_OPT_FOLD)
        key = folded = lowercase(mystrdup(string));

    int status = htable_locate(dup_filter->table, key) != nullptr;
    // A limit of zero or less means no bound. With limit 2 and two keys stored, a third string
    // still gives 0 when it is repeated, because it was not entered.
    if (remember && !status &&
        (dup_filter->limit <= 0 || dup_filter->table->used < dup_filter->limit))
        htable_enter(dup_filter->table, key, nullptr);
    if (msg_verbose)
        msg_info("%s: %s: %d", remember ? "been_here" : "been_here_check", string, status);
    if (folded)
        myfree(folded);
    return status;
}

__attribute__((format(printf, 3, 0))) int been_here_vtest(BH_TABLE *dup_filter, bool remember,
                                                          const char *fmt, va_list ap) {
    VSTRING *buf = vstring_alloc(100);

    vstring_vsprintf(buf, fmt, ap);
    int status = been_here_test(dup_filter, vstring_str(buf), remember);
    vstring_free(buf);
    return status;
}

} // namespace

int been_here_fixed(BH_TABLE *dup_filter, const char *string) {
    return been_here_test(dup_filter, string, true);
}

int been_here_check_fixed(BH_TABLE *dup_filter, const char *string) {
    return been_here_test(dup_filter, string, false);
}

int been_here(BH_TABLE *dup_filter, const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    int status = been_here_vtest(dup_filter, true, fmt, ap);
    va_end(ap);
    return status;
}

int been_here_check(BH_TABLE *dup_filter, const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    int status = been_here_vtest(dup_filter, false, fmt, ap);
    va_end(ap);
    return status;
}
