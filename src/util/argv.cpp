// argv.cpp - string vectors.
#include "argv.h"

#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cstdarg>
#include <cstring>

namespace {

// Doubles the capacity when fewer than two free slots remain, so that
// the entry being added and the terminator both fit.
void argv_grow_if_full(ARGV *argvp) {
    // With len 2, a push at argc 0 computes 1 and keeps the array; at argc 1 it computes 0 and
    // doubles len to 4.
    if (argvp->len - argvp->argc - 1 <= 0) {
        ssize_t new_len = argvp->len * 2;
        // One pointer more than len is allocated, here as in argv_alloc(), and the block may move,
        // so pointers into the old array must not be kept.
        argvp->argv = static_cast<char **>(
            myrealloc(argvp->argv, static_cast<ssize_t>((new_len + 1) * sizeof(char *))));
        argvp->len = new_len;
    }
}

// Takes ownership of copy, which argv_free() later releases. The terminator is not rewritten here,
// so callers finish with argv_terminate().
void argv_push(ARGV *argvp, char *copy) {
    argv_grow_if_full(argvp);
    argvp->argv[argvp->argc++] = copy;
}

} // namespace

ARGV *argv_alloc(ssize_t len) {
    ARGV *argvp = static_cast<ARGV *>(mymalloc(sizeof(*argvp)));
    // The minimum matters because growth works by doubling: a len of 0 would stay 0.
    argvp->len = len < 2 ? 2 : len;
    argvp->argv =
        static_cast<char **>(mymalloc(static_cast<ssize_t>((argvp->len + 1) * sizeof(char *))));
    argvp->argc = 0;
    argvp->argv[0] = nullptr;
    return argvp;
}

// Releases the strings, then the array, then the header. The null result lets a caller clear its
// pointer in the same statement.
ARGV *argv_free(ARGV *argvp) {
    for (ssize_t i = 0; i < argvp->argc; i++)
        myfree(argvp->argv[i]);
    myfree(argvp->argv);
    myfree(argvp);
    return nullptr;
}

// The list must end in a null char pointer, which stops the loop. The vector is terminated once,
// after the last push.
void argv_add(ARGV *argvp, ...) {
    va_list ap;

    va_start(ap, argvp);
    while (const char *arg = va_arg(ap, const char *))
        argv_push(argvp, mystrdup(arg));
    va_end(ap);
    argv_terminate(argvp);
}

void argv_addn(ARGV *argvp, ...) {
    va_list ap;

    va_start(ap, argvp);
    while (const char *arg = va_arg(ap, const char *)) {
        // The length is fetched as ssize_t, so callers must pass exactly that type; a plain int
        // literal needs a cast.
        ssize_t len = va_arg(ap, ssize_t);
        if (len < 0)
            msg_panic("argv_addn: bad string length %ld", static_cast<long>(len));
        argv_push(argvp, mystrndup(arg, len));
    }
    va_end(ap);
    argv_terminate(argvp);
}

void argv_terminate(ARGV *argvp) {
    argvp->argv[argvp->argc] = nullptr;
}

void argv_truncate(ARGV *argvp, ssize_t len) {
    if (len < 0)
        msg_panic("argv_truncate: bad length %ld", static_cast<long>(len));
    // A len at or above argc changes nothing; the vector is never extended.
    if (len < argvp->argc) {
        for (ssize_t i = len; i < argvp->argc; i++)
            myfree(argvp->argv[i]);
        argvp->argc = len;
        argvp->argv[argvp->argc] = nullptr;
    }
}

// A position equal to argc is allowed and appends.
void argv_insert_one(ARGV *argvp, ssize_t where, const char *arg) {
    if (where < 0 || where > argvp->argc)
        msg_panic("argv_insert_one bad position: %ld", static_cast<long>(where));
    // Room is made first because the terminator moves to index argc + 1. With argc 3 and where 1,
    // three pointers move: two entries and the terminator.
    argv_grow_if_full(argvp);
    // Move the later entries and the terminator up by one slot.
    memmove(argvp->argv + where + 1, argvp->argv + where,
            static_cast<size_t>(argvp->argc - where + 1) * sizeof(char *));
    argvp->argv[where] = mystrdup(arg);
    argvp->argc++;
}

void argv_replace_one(ARGV *argvp, ssize_t where, const char *arg) {
    // Unlike insertion, a position equal to argc is refused, since that slot holds the terminator.
    if (where < 0 || where >= argvp->argc)
        msg_panic("argv_replace_one bad position: %ld", static_cast<long>(where));
    // The old string is released before arg is copied, so arg must not point into it.
    myfree(argvp->argv[where]);
    argvp->argv[where] = mystrdup(arg);
}

ARGV *argv_split_append(ARGV *argvp, const char *string, const char *delim) {
    // mystrtok() writes into the text it splits, so it gets a private copy; each token is
    // duplicated before that copy is freed.
    char *saved = mystrdup(string);
    char *cursor = saved;

    while (char *token = mystrtok(&cursor, delim))
        argv_push(argvp, mystrdup(token));
    argv_terminate(argvp);
    myfree(saved);
    return argvp;
}

ARGV *argv_split(const char *string, const char *delim) {
    return argv_split_append(argv_alloc(1), string, delim);
}

ARGV *argv_split_count(const char *string, const char *delim, ssize_t count) {
    if (count < 1)
        msg_panic("argv_split_count: bad count: %ld", static_cast<long>(count));

    ARGV *argvp = argv_alloc(1);
    char *saved = mystrdup(string);
    char *cursor = saved;

    // At most count - 1 tokens are split off, leaving the last entry for the unsplit remainder.
    while (argvp->argc < count - 1) {
        char *token = mystrtok(&cursor, delim);
        if (token == nullptr)
            break;
        argv_push(argvp, mystrdup(token));
    }
    // Only delimiters in front of the remainder are dropped. With count 2, "a  b   c    d" gives
    // "a" and "b   c    d".
    cursor += strspn(cursor, delim);
    if (*cursor != 0)
        argv_push(argvp, mystrdup(cursor));
    argv_terminate(argvp);
    myfree(saved);
    return argvp;
}
