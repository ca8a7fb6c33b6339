// dict_env.cpp - the "environ" table type: the process environment.
#include "dict_env.h"

#include "dict_private.h"
#include "msg.h"
#include "safe.h"

#include <cstdlib>

namespace {

const char *dict_env_lookup(DICT *dict, const char *key) {
    // Clearing the error makes a null result mean that the variable was not found.
    dict->error = DICT_ERR_NONE;
    return safe_getenv(dict_fixed_key(dict, key));
}

int dict_env_update(DICT *dict, const char *key, const char *value) {
    dict->error = DICT_ERR_NONE;
    // The 1 makes setenv replace an existing variable. It copies both strings, so the caller keeps
    // its own.
    if (setenv(dict_fixed_key(dict, key), value, 1) != 0)
        msg_fatal("setenv: %m");
    return DICT_STAT_SUCCESS;
}

void dict_env_close(DICT *dict) {
    dict_free(dict);
}

} // namespace

// The open flags are ignored, and the name serves only as a label.
DICT *dict_env_open(const char *name, int, int dict_flags) {
    DICT *dict = dict_alloc(DICT_TYPE_ENVIRON, name, sizeof(DICT));

    dict->lookup = dict_env_lookup;
    dict->update = dict_env_update;
    dict->close = dict_env_close;
    return dict_system_open_done(dict, dict_flags);
}
