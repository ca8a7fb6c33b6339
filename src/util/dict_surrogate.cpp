// dict_surrogate.cpp - the stand-in for a table that cannot be opened:
// every access fails with a retry error, so that mail is deferred rather
// than handled without the table.
#include "dict.h"
#include "dict_private.h"
#include "msg.h"
#include "mymalloc.h"

#include <cerrno>

namespace {

// The DICT head must stay the first member: the methods receive a DICT pointer and cast it back to
// this type. The reason text is owned and freed on close.
struct DICT_SURROGATE {
    DICT dict;
    char *reason;
};

// Each access method calls this first, so the cause of the failed open is logged again on every
// access, as it was formatted at creation.
void dict_surrogate_warn(DICT *dict) {
    auto *dp = reinterpret_cast<DICT_SURROGATE *>(dict);
    msg_warn("%s:%s is unavailable. %s", dict->type, dict->name, dp->reason);
}

// A null result alone would read as "not found"; the retry error tells the caller that the table
// could not answer.
const char *dict_surrogate_lookup(DICT *dict, const char *) {
    dict_surrogate_warn(dict);
    dict->error = DICT_ERR_RETRY;
    return nullptr;
}

int dict_surrogate_update(DICT *dict, const char *, const char *) {
    dict_surrogate_warn(dict);
    dict->error = DICT_ERR_RETRY;
    return DICT_STAT_ERROR;
}

int dict_surrogate_delete(DICT *dict, const char *) {
    dict_surrogate_warn(dict);
    dict->error = DICT_ERR_RETRY;
    return DICT_STAT_ERROR;
}

int dict_surrogate_sequence(DICT *dict, int, const char **, const char **) {
    dict_surrogate_warn(dict);
    dict->error = DICT_ERR_RETRY;
    return DICT_STAT_ERROR;
}

void dict_surrogate_close(DICT *dict) {
    auto *dp = reinterpret_cast<DICT_SURROGATE *>(dict);
    myfree(dp->reason);
    dict_free(dict);
}

// The access mode is a field, not a set of separate bits, so it is masked out before comparing:
// O_RDWR | O_CREAT gives O_RDWR and counts as writing.
bool open_flags_write(int open_flags) {
    return (open_flags & O_ACCMODE) == O_RDWR || (open_flags & O_ACCMODE) == O_WRONLY;
}

} // namespace

namespace {

// The surrogate itself; announce logs its reason first, at error level or
// fatally (see dict_surrogate()).
__attribute__((format(printf, 6, 0))) DICT *
dict_surrogate_make(const char *dict_type, const char *dict_name, int open_flags, int dict_flags,
                    bool announce, const char *fmt, va_list ap) {
    // Allocating and logging below may change errno, while a %m in fmt needs the value at entry.
    int saved_errno = errno;
    VSTRING *reason = vstring_alloc(100);
    va_list args;

    if (announce) {
        // Formatting uses up a va_list and ap may be needed twice, so each pass works on a copy.
        va_copy(args, ap);
        vstring_vsprintf(reason, fmt, args);
        va_end(args);
        if (dict_allow_surrogate)
            msg_error("%s", vstring_str(reason));
        else
            msg_fatal("%s", vstring_str(reason));
    }

    auto *dp = reinterpret_cast<DICT_SURROGATE *>(
        dict_alloc(dict_type, dict_name, sizeof(DICT_SURROGATE)));
    dp->dict.lookup = dict_surrogate_lookup;
    // For a read-only open the update and delete methods set by dict_alloc() stay in place.
    if (open_flags_write(open_flags)) {
        dp->dict.update = dict_surrogate_update;
        dp->dict.del = dict_surrogate_delete;
    }
    dp->dict.sequence = dict_surrogate_sequence;
    dp->dict.close = dict_surrogate_close;
    dp->dict.owner.status = DICT_OWNER_TRUSTED;
    dp->dict.owner.uid = 0;
    dp->dict.flags = dict_flags | DICT_FLAG_PATTERN;

    // Format (again) with the errno of the failed open, which the error
    // message above may have changed.
    errno = saved_errno;
    va_copy(args, ap);
    vstring_vsprintf(reason, fmt, args);
    va_end(args);
    // The text outlives its VSTRING here; dict_surrogate_close() frees it.
    dp->reason = vstring_export(reason);

    if (dict_flags & DICT_FLAG_DEBUG)
        return dict_debug(&dp->dict);
    return &dp->dict;
}

} // namespace

DICT *dict_surrogate(const char *dict_type, const char *dict_name, int open_flags, int dict_flags,
                     const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    DICT *dict = dict_surrogate_make(dict_type, dict_name, open_flags, dict_flags, true, fmt, ap);
    va_end(ap);
    return dict;
}

// Logs nothing at creation and returns even when dict_allow_surrogate is off; the reason first
// shows in the warning of an access.
DICT *dict_surrogate_quiet(const char *dict_type, const char *dict_name, int open_flags,
                           int dict_flags, const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    DICT *dict = dict_surrogate_make(dict_type, dict_name, open_flags, dict_flags, false, fmt, ap);
    va_end(ap);
    return dict;
}
