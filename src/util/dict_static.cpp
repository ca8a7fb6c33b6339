// dict_static.cpp - the "static" table type: its name answers every key.
#include "dict_static.h"

namespace {

// The key is ignored. The answer is the table's own name, so the pointer must not be used after
// close.
const char *dict_static_lookup(DICT *dict, const char *) {
    dict->error = DICT_ERR_NONE;
    return dict->name;
}

void dict_static_close(DICT *dict) {
    dict_free(dict);
}

} // namespace

DICT *dict_static_open(const char *name, int, int dict_flags) {
    DICT *dict = dict_alloc(DICT_TYPE_STATIC, name, sizeof(DICT));

    dict->lookup = dict_static_lookup;
    dict->close = dict_static_close;
    dict->flags = dict_flags | DICT_FLAG_FIXED;
    // No file stands behind the value, so the owner is set here and not taken from a stat result.
    dict->owner.status = DICT_OWNER_TRUSTED;
    dict->owner.uid = 0;
    if (dict_flags & DICT_FLAG_DEBUG)
        return dict_debug(dict);
    return dict;
}
