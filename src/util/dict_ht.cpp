// dict_ht.cpp - the "internal" table type: an in-memory hash table whose
// values it owns.
#include "dict_ht.h"

#include "htable.h"
#include "mymalloc.h"

namespace {

// The DICT comes first so that table_of can cast a DICT pointer back to this struct.
struct DICT_HT {
    DICT dict;
    HTABLE *table;
};

HTABLE *table_of(DICT *dict) {
    return reinterpret_cast<DICT_HT *>(dict)->table;
}

const char *dict_ht_lookup(DICT *dict, const char *key) {
    dict->error = DICT_ERR_NONE;
    key = dict_fixed_key(dict, key);
    // The result points into the table. It holds until the key is updated or the table closed, as
    // both free the value.
    return static_cast<const char *>(htable_find(table_of(dict), key));
}

// The duplicate flags play no part here: a later value always wins.
int dict_ht_update(DICT *dict, const char *key, const char *value) {
    // Copied before the old value is freed, so a caller may pass the pointer that a lookup of the
    // same key returned.
    char *saved_value = mystrdup(value);

    dict->error = DICT_ERR_NONE;
    key = dict_fixed_key(dict, key);
    if (HTABLE_INFO *ht = htable_locate(table_of(dict), key)) {
        myfree(ht->value);
        ht->value = saved_value;
    } else {
        htable_enter(table_of(dict), key, saved_value);
    }
    return DICT_STAT_SUCCESS;
}

int dict_ht_sequence(DICT *dict, int function, const char **key, const char **value) {
    int how;

    dict->error = DICT_ERR_NONE;
    switch (function) {
    case DICT_SEQ_FUN_FIRST:
        how = HTABLE_SEQ_FIRST;
        break;
    case DICT_SEQ_FUN_NEXT:
        how = HTABLE_SEQ_NEXT;
        break;
    // Any other function code ends the walk, and the caller gets the same answer as at the end of
    // the table.
    default:
        how = HTABLE_SEQ_STOP;
        break;
    }
    if (HTABLE_INFO *ht = htable_sequence(table_of(dict), how)) {
        *key = ht->key;
        *value = static_cast<const char *>(ht->value);
        return DICT_STAT_SUCCESS;
    }
    *key = nullptr;
    *value = nullptr;
    // The end of the table is a plain failure: the error stays clear and both pointers are null.
    return DICT_STAT_FAIL;
}

void dict_ht_close(DICT *dict) {
    // Frees each value with myfree, the partner of mystrdup in the update. This must come before
    // dict_free, as the table pointer lives in the struct freed there.
    htable_free(table_of(dict), myfree);
    dict_free(dict);
}

} // namespace

DICT *dict_ht_open(const char *name, int, int dict_flags) {
    auto *dp = reinterpret_cast<DICT_HT *>(dict_alloc(DICT_TYPE_HT, name, sizeof(DICT_HT)));

    dp->dict.lookup = dict_ht_lookup;
    dp->dict.update = dict_ht_update;
    dp->dict.sequence = dict_ht_sequence;
    dp->dict.close = dict_ht_close;
    dp->dict.flags = dict_flags | DICT_FLAG_FIXED;
    // Only folding needs the buffer: keys are folded in a copy, never in the caller's string.
    if (dict_flags & DICT_FLAG_FOLD_FIX)
        dp->dict.fold_buf = vstring_alloc(10);
    dp->dict.owner.status = DICT_OWNER_TRUSTED;
    dp->dict.owner.uid = 0;
    dp->table = htable_create(0);
    return &dp->dict;
}
