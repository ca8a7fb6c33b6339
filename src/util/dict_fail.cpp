// dict_fail.cpp - the "fail" table type: every operation fails with the
// retry error, without logging.
#include "dict_fail.h"

namespace {

// The DICT must stay first, since fail_errno casts a DICT pointer back to this struct.
struct DICT_FAIL {
    DICT dict;
    int dict_errno;
};

int fail_errno(DICT *dict) {
    return reinterpret_cast<DICT_FAIL *>(dict)->dict_errno;
}

const char *dict_fail_lookup(DICT *dict, const char *) {
    dict->error = fail_errno(dict);
    return nullptr;
}

// Returns DICT_STAT_ERROR, not DICT_STAT_FAIL, so callers don't take it for a duplicate key.
int dict_fail_update(DICT *dict, const char *, const char *) {
    dict->error = fail_errno(dict);
    return DICT_STAT_ERROR;
}

int dict_fail_delete(DICT *dict, const char *) {
    dict->error = fail_errno(dict);
    return DICT_STAT_ERROR;
}

// Leaves the caller's key and value pointers untouched.
int dict_fail_sequence(DICT *dict, int, const char **, const char **) {
    dict->error = fail_errno(dict);
    return DICT_STAT_ERROR;
}

void dict_fail_close(DICT *dict) {
    dict_free(dict);
}

} // namespace

DICT *dict_fail_open(const char *name, int open_flags, int dict_flags) {
    auto *dp = reinterpret_cast<DICT_FAIL *>(dict_alloc(DICT_TYPE_FAIL, name, sizeof(DICT_FAIL)));

    dp->dict.lookup = dict_fail_lookup;
    // A read-only open keeps the update and delete functions that dict_alloc put in place.
    if ((open_flags & O_ACCMODE) != O_RDONLY) {
        dp->dict.update = dict_fail_update;
        dp->dict.del = dict_fail_delete;
    }
    dp->dict.sequence = dict_fail_sequence;
    dp->dict.close = dict_fail_close;
    dp->dict.flags = dict_flags | DICT_FLAG_PATTERN;
    dp->dict.owner.status = DICT_OWNER_TRUSTED;
    dp->dict.owner.uid = 0;
    dp->dict_errno = DICT_ERR_RETRY;
    // Wrapping comes last because dict_debug copies the flags as they are at that moment.
    if (dict_flags & DICT_FLAG_DEBUG)
        return dict_debug(&dp->dict);
    return &dp->dict;
}
