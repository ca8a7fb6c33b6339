// dict_alloc.cpp - table objects: allocation, the fatal default
// operations, key folding, and the common end of the built-in opens.
#include "dict.h"
#include "dict_private.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

namespace {

// These defaults fill every operation slot of a new table, so callers can call through the
// pointers without a null test. They return no value because msg_fatal() ends the process.
const char *dict_default_lookup(DICT *dict, const char *) {
    msg_fatal("table %s:%s: lookup operation is not supported", dict->type, dict->name);
}

int dict_default_update(DICT *dict, const char *, const char *) {
    msg_fatal("table %s:%s: update operation is not supported", dict->type, dict->name);
}

int dict_default_delete(DICT *dict, const char *) {
    msg_fatal("table %s:%s: delete operation is not supported", dict->type, dict->name);
}

int dict_default_sequence(DICT *dict, int, const char **, const char **) {
    msg_fatal("table %s:%s: sequence operation is not supported", dict->type, dict->name);
}

void dict_default_close(DICT *dict) {
    msg_fatal("table %s:%s: close operation is not supported", dict->type, dict->name);
}

} // namespace

// The size is that of the caller's whole object, which begins with a DICT. Only the DICT part is
// set up here; the caller fills in its own fields and replaces the operations it supports.
DICT *dict_alloc(const char *type, const char *name, ssize_t size) {
    if (size < static_cast<ssize_t>(sizeof(DICT)))
        msg_panic("dict_alloc: bad object size %ld for %s:%s", static_cast<long>(size), type, name);
    DICT *dict = static_cast<DICT *>(mymalloc(size));

    dict->type = mystrdup(type);
    dict->name = mystrdup(name);
    dict->flags = DICT_FLAG_FIXED;
    dict->lookup = dict_default_lookup;
    dict->update = dict_default_update;
    dict->del = dict_default_delete;
    dict->sequence = dict_default_sequence;
    dict->close = dict_default_close;
    dict->lock_fd = -1;
    // A negative descriptor makes dict_changed_name() skip the table.
    dict->stat_fd = -1;
    dict->mtime = 0;
    dict->fold_buf = nullptr;
    dict->owner.status = DICT_OWNER_UNKNOWN;
    dict->owner.uid = static_cast<uid_t>(-1);
    dict->error = DICT_ERR_NONE;
    return dict;
}

// Releases memory only: descriptors and anything in the caller's part of the object must be dealt
// with before this call.
void dict_free(DICT *dict) {
    myfree(dict->type);
    myfree(dict->name);
    if (dict->fold_buf)
        vstring_free(dict->fold_buf);
    myfree(dict);
}

// The caller's key is left unchanged. The result lives in the table's fold_buf and lasts until the
// next key is folded for the same table.
const char *dict_fold_key(DICT *dict, const char *key) {
    if (dict->fold_buf == nullptr)
        dict->fold_buf = vstring_alloc(10);
    vstring_strcpy(dict->fold_buf, key);
    return lowercase(vstring_str(dict->fold_buf));
}

const char *dict_fixed_key(DICT *dict, const char *key) {
    return (dict->flags & DICT_FLAG_FOLD_FIX) ? dict_fold_key(dict, key) : key;
}

DICT *dict_system_open_done(DICT *dict, int dict_flags) {
    // This assigns the flags, so bits that the open routine set earlier are lost unless dict_flags
    // has them too.
    dict->flags = dict_flags | DICT_FLAG_FIXED;
    if (dict_flags & DICT_FLAG_FOLD_FIX)
        dict->fold_buf = vstring_alloc(10);
    dict->owner.status = DICT_OWNER_TRUSTED;
    dict->owner.uid = 0;
    // Callers must go on with the returned pointer, as dict_debug() may hand back another object
    // than the one passed in.
    if (dict_flags & DICT_FLAG_DEBUG)
        return dict_debug(dict);
    return dict;
}
