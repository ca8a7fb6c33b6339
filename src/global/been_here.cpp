// been_here.cpp - a bounded duplicate filter.
#include "been_here.h"

#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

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

int been_here_fixed(BH_TABLE *dup_filter, const char *string) {
    char *folded = nullptr;
    const char *key = string;

    if (dup_filter->flags & BH_OPT_FOLD)
        key = folded = lowercase(mystrdup(string));

    int status = htable_locate(dup_filter->table, key) != nullptr;
    if (!status && (dup_filter->limit <= 0 || dup_filter->table->used < dup_filter->limit))
        htable_enter(dup_filter->table, key, nullptr);
    if (msg_verbose)
        msg_info("been_here: %s: %d", string, status);
    if (folded)
        myfree(folded);
    return status;
}
