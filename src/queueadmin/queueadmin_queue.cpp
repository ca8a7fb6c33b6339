// queueadmin_queue.cpp - the queues queueadmin knows, and the inode number
// in a queue id.
#include "file_id.h"
#include "mail_queue.h"
#include "msg.h"
#include "queueadmin.h"
#include "safe_ultostr.h"
#include "vstring.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// A row's perms and flags steer the scans. QUEUEADMIN_MESSAGE_QUEUE rows get inode checks and can
// be purged or moved; log rows cannot. The maildrop row lacks QUEUEADMIN_HASHABLE, so
// one-character names there are visited as plain entries, and configuring it with a hash depth
// above 0 is fatal.
constexpr QUEUEADMIN_QUEUE queue_table[] = {
    {.name = MAIL_QUEUE_MAILDROP, .perms = QUEUEADMIN_MESSAGE_QUEUE, .flags = 0},
    {.name = MAIL_QUEUE_INCOMING, .perms = QUEUEADMIN_MESSAGE_QUEUE, .flags = QUEUEADMIN_HASHABLE},
    {.name = MAIL_QUEUE_ACTIVE, .perms = QUEUEADMIN_MESSAGE_QUEUE, .flags = QUEUEADMIN_HASHABLE},
    {.name = MAIL_QUEUE_DEFERRED, .perms = QUEUEADMIN_MESSAGE_QUEUE, .flags = QUEUEADMIN_HASHABLE},
    {.name = MAIL_QUEUE_HOLD, .perms = QUEUEADMIN_MESSAGE_QUEUE, .flags = QUEUEADMIN_HASHABLE},
    {.name = MAIL_QUEUE_TRACE, .perms = QUEUEADMIN_LOG_QUEUE, .flags = QUEUEADMIN_HASHABLE},
    {.name = MAIL_QUEUE_DEFER, .perms = QUEUEADMIN_LOG_QUEUE, .flags = QUEUEADMIN_HASHABLE},
    {.name = MAIL_QUEUE_BOUNCE, .perms = QUEUEADMIN_LOG_QUEUE, .flags = QUEUEADMIN_HASHABLE},
    {.name = MAIL_QUEUE_FLUSH, .perms = QUEUEADMIN_LOG_QUEUE, .flags = QUEUEADMIN_HASHABLE},
};

// The digits of the microseconds in a long id, just before its "z".
constexpr size_t long_id_usec_digits = 4;
constexpr int long_id_usec_base = 52;
// One less than the time's base: the inode text must never hold a "z", because the last "z" in the
// id is taken as the separator.
constexpr int long_id_inode_base = 51;
// The microseconds that start a short id.
constexpr size_t short_id_usec_digits = 5;

// The position of the "z" of a long id, or null.
const char *long_id_sep(const char *id) {
    // The last "z" counts, since the base 52 time digits before it may contain "z" too.
    // "ABCDEzzzz" has its last one at offset 8, below the minimum, so it is a short id.
    const char *sep = strrchr(id, MAIL_QUEUE_LONG_ID_SEP);
    if (sep == nullptr || sep - id < MAIL_QUEUE_LONG_ID_SEP_MIN)
        return nullptr;
    return sep;
}

} // namespace

// No scan resets these, so a second scan adds to the totals of the first.
QUEUEADMIN_COUNTS queueadmin_counts;

// Order matters: scans walk a list, and searches by id try it, from first to last.
const char *const queueadmin_default_queues[] = {
    MAIL_QUEUE_DEFER,    MAIL_QUEUE_BOUNCE, MAIL_QUEUE_MAILDROP,
    MAIL_QUEUE_INCOMING, MAIL_QUEUE_ACTIVE, MAIL_QUEUE_DEFERRED,
    MAIL_QUEUE_HOLD,     MAIL_QUEUE_FLUSH,  nullptr,
};
const char *const queueadmin_hold_queues[] = {
    MAIL_QUEUE_INCOMING,
    MAIL_QUEUE_ACTIVE,
    MAIL_QUEUE_DEFERRED,
    nullptr,
};
const char *const queueadmin_release_queues[] = {
    MAIL_QUEUE_HOLD,
    nullptr,
};

// The row belongs to the constant table and stays valid for the whole run. Callers need no null
// check, as an unknown name does not return.
const QUEUEADMIN_QUEUE *queueadmin_queue(const char *name) {
    for (const QUEUEADMIN_QUEUE &q : queue_table)
        if (strcmp(q.name, name) == 0)
            return &q;
    msg_fatal("invalid directory name: %s", name);
}

bool queueadmin_is_long_id(const char *id) {
    return long_id_sep(id) != nullptr;
}

// On -1 *inode may have been overwritten already, so use it only after a 0.
int queueadmin_id_inode(const char *id, unsigned long *inode) {
    if (const char *sep = long_id_sep(id)) {
        char *end;
        *inode = safe_strtoul(sep + 1, &end, long_id_inode_base);
        return sep[1] != 0 && *end == 0 && errno == 0 ? 0 : -1;
    }
    if (strlen(id) <= short_id_usec_digits)
        return -1;
    const char *hex = id + short_id_usec_digits;
    // strtoul alone would accept a sign, leading blanks or "0x", so "ABCDE0x1F" has to be turned
    // away here.
    for (const char *cp = hex; *cp; cp++)
        if (!isxdigit((unsigned char)*cp))
            return -1;
    // strtoul reports overflow only through errno and leaves it alone on success, so an old value
    // must be cleared first.
    errno = 0;
    *inode = strtoul(hex, nullptr, 16);
    return errno == 0 ? 0 : -1;
}

// The result is buf's own text: copy it before buf is reused or freed.
const char *queueadmin_fix_id(VSTRING *buf, const char *old_id, const struct stat *st,
                              bool long_ids) {
    if (const char *sep = long_id_sep(old_id)) {
        if (long_ids) {
            vstring_strncpy(buf, old_id, (size_t)(sep + 1 - old_id));
            vstring_strcat(buf, get_file_id_st(st, 1));
        } else {
            // In bounds, because long_id_sep guarantees more than four characters before the "z".
            std::string usec_text(sep - long_id_usec_digits, long_id_usec_digits);
            unsigned long usec = safe_strtoul(usec_text.c_str(), nullptr, long_id_usec_base);
            // Microseconds stay below 1,000,000 (F423F), so five digits suffice. The zero padding
            // keeps the inode at offset 5, where queueadmin_id_inode looks for it: 123 becomes
            // "0007B".
            vstring_sprintf(buf, "%05lX%s", usec, get_file_id_st(st, 0));
        }
    } else {
        // A short id holds no seconds, so it stays short even when long_ids is set.
        vstring_strncpy(buf, old_id, short_id_usec_digits);
        vstring_strcat(buf, get_file_id_st(st, 0));
    }
    return vstring_str(buf);
}
