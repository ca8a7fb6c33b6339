// dict_debug.cpp - the logging wrapper: each operation of the real table
// is logged at info level with its key, value and outcome.
#include "dict.h"
#include "msg.h"

namespace {

// The DICT has to come first: callers hold a pointer to it, and real_of casts that pointer back to
// the whole struct.
struct DICT_DEBUG {
    DICT dict;
    DICT *real_dict;
};

DICT *real_of(DICT *dict) {
    return reinterpret_cast<DICT_DEBUG *>(dict)->real_dict;
}

// The word for a failed update or delete.
const char *failure_word(const DICT *real_dict) {
    // A zero error code means that the table worked but refused, as with a duplicate or an absent
    // key; that is logged as "failed".
    return real_dict->error ? "error" : "failed";
}

const char *dict_debug_lookup(DICT *dict, const char *key) {
    DICT *real_dict = real_of(dict);
    const char *result = real_dict->lookup(real_dict, key);

    msg_info("%s:%s lookup: \"%s\" = \"%s\"", dict->type, dict->name, key,
             result             ? result
             : real_dict->error ? "error"
                                : "not_found");
    // Callers check the error on the handle they hold, so each operation copies it over from the
    // real table.
    dict->error = real_dict->error;
    return result;
}

int dict_debug_update(DICT *dict, const char *key, const char *value) {
    DICT *real_dict = real_of(dict);
    int result = real_dict->update(real_dict, key, value);

    msg_info("%s:%s update: \"%s\" = \"%s\": %s", dict->type, dict->name, key, value,
             result == DICT_STAT_SUCCESS ? "success" : failure_word(real_dict));
    dict->error = real_dict->error;
    return result;
}

int dict_debug_delete(DICT *dict, const char *key) {
    DICT *real_dict = real_of(dict);
    int result = real_dict->del(real_dict, key);

    msg_info("%s:%s delete: \"%s\": %s", dict->type, dict->name, key,
             result == DICT_STAT_SUCCESS ? "success" : failure_word(real_dict));
    dict->error = real_dict->error;
    return result;
}

int dict_debug_sequence(DICT *dict, int function, const char **key, const char **value) {
    DICT *real_dict = real_of(dict);
    int result = real_dict->sequence(real_dict, function, key, value);

    // The key and value pointers are read only after success; a table may leave them unset
    // otherwise.
    if (result == DICT_STAT_SUCCESS)
        msg_info("%s:%s sequence: \"%s\" = \"%s\"", dict->type, dict->name, *key, *value);
    else
        msg_info("%s:%s sequence: found EOF", dict->type, dict->name);
    dict->error = real_dict->error;
    return result;
}

void dict_debug_close(DICT *dict) {
    DICT *real_dict = real_of(dict);

    // The wrapper owns the real table, so closing the wrapper closes both.
    real_dict->close(real_dict);
    dict_free(dict);
}

} // namespace

DICT *dict_debug(DICT *real_dict) {
    // Logging would write keys and values in clear, so a table marked secret is handed back
    // unwrapped. Callers must go on with the returned pointer, which may be either handle.
    if (real_dict->flags & DICT_FLAG_SECRET) {
        msg_warn("%s:%s: table holds secrets -- ignoring the \"debug\" flag", real_dict->type,
                 real_dict->name);
        return real_dict;
    }
    auto *dp = reinterpret_cast<DICT_DEBUG *>(
        dict_alloc(real_dict->type, real_dict->name, sizeof(DICT_DEBUG)));
    // Copied once, at wrapping: set the real table's flags before this call.
    dp->dict.flags = real_dict->flags;
    dp->dict.lookup = dict_debug_lookup;
    dp->dict.update = dict_debug_update;
    dp->dict.del = dict_debug_delete;
    dp->dict.sequence = dict_debug_sequence;
    dp->dict.close = dict_debug_close;
    dp->real_dict = real_dict;
    return &dp->dict;
}
