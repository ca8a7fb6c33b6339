// milter_macros.cpp - the eight macro name lists of a filter or a filter
// list, and their form in the hand-over attribute lists.
#include "attr.h"
#include "milter.h"
#include "msg.h"
#include "mymalloc.h"
#include "scoped.h"

#include <cstring>

namespace {

// The names below, member() and the argument lists of print and scan all follow the same order; a
// new list has to be added to each of them at the same place.
constexpr int MACRO_LIST_COUNT = 8;

// The attribute names, in member order.
constexpr const char *macro_attr_names[MACRO_LIST_COUNT] = {
    "conn_macros", "helo_macros", "mail_macros", "rcpt_macros",
    "data_macros", "eoh_macros",  "eod_macros",  "unk_macros",
};

// Returns the address of the slot, not its text, so that callers can replace the pointer as well
// as read it. n must be 0 to 7 and is not checked; 6, for example, gives eod_macros.
char **member(MILTER_MACROS *mp, int n) {
    char **members[MACRO_LIST_COUNT] = {
        &mp->conn_macros, &mp->helo_macros, &mp->mail_macros, &mp->rcpt_macros,
        &mp->data_macros, &mp->eoh_macros,  &mp->eod_macros,  &mp->unk_macros,
    };
    return members[n];
}

// Null stays null, which keeps an unset list distinct from an empty one.
char *copy_or_null(const char *text) {
    return text ? mystrdup(text) : nullptr;
}

} // namespace

// The result holds its own copies, so the arguments may be freed or changed afterwards; it is
// released with milter_macros_free().
MILTER_MACROS *milter_macros_create(const char *conn_macros, const char *helo_macros,
                                    const char *mail_macros, const char *rcpt_macros,
                                    const char *data_macros, const char *eoh_macros,
                                    const char *eod_macros, const char *unk_macros) {
    auto *mp = static_cast<MILTER_MACROS *>(mymalloc(sizeof(MILTER_MACROS)));
    mp->conn_macros = copy_or_null(conn_macros);
    mp->helo_macros = copy_or_null(helo_macros);
    mp->mail_macros = copy_or_null(mail_macros);
    mp->rcpt_macros = copy_or_null(rcpt_macros);
    mp->data_macros = copy_or_null(data_macros);
    mp->eoh_macros = copy_or_null(eoh_macros);
    mp->eod_macros = copy_or_null(eod_macros);
    mp->unk_macros = copy_or_null(unk_macros);
    return mp;
}

MILTER_MACROS *milter_macros_alloc(int mode) {
    if (mode != MILTER_MACROS_ALLOC_ZERO && mode != MILTER_MACROS_ALLOC_EMPTY)
        msg_panic("milter_macros_alloc: unknown mode %d", mode);
    auto *mp = static_cast<MILTER_MACROS *>(mymalloc(sizeof(MILTER_MACROS)));
    // Every slot is written, because free and scan look at all eight. In the empty mode each gets
    // its own allocated string, so that each can be freed or replaced by itself.
    for (int n = 0; n < MACRO_LIST_COUNT; ++n)
        *member(mp, n) = mode == MILTER_MACROS_ALLOC_EMPTY ? mystrdup("") : nullptr;
    return mp;
}

// Accepts unset lists, and so the result of either alloc mode, but mp itself must not be null.
void milter_macros_free(MILTER_MACROS *mp) {
    for (int n = 0; n < MACRO_LIST_COUNT; ++n)
        if (char *text = *member(mp, n))
            myfree(text);
    myfree(mp);
}

int milter_macros_print(int (*print_fn)(VSTREAM *, int, ...), VSTREAM *stream, int flags,
                        const void *ptr) {
    // The cast only serves member(), which takes a non-const pointer; nothing is changed here.
    auto *mp = const_cast<MILTER_MACROS *>(static_cast<const MILTER_MACROS *>(ptr));
    const char *values[MACRO_LIST_COUNT];
    // Null goes out as an empty string, so the receiver cannot tell an unset list from an empty
    // one.
    for (int n = 0; n < MACRO_LIST_COUNT; ++n)
        values[n] = *member(mp, n) ? *member(mp, n) : "";
    // The MORE flag leaves the attribute list open, so the caller can send further attributes
    // after these.
    return print_fn(stream, flags | ATTR_FLAG_MORE, SEND_ATTR_STR(macro_attr_names[0], values[0]),
                    SEND_ATTR_STR(macro_attr_names[1], values[1]),
                    SEND_ATTR_STR(macro_attr_names[2], values[2]),
                    SEND_ATTR_STR(macro_attr_names[3], values[3]),
                    SEND_ATTR_STR(macro_attr_names[4], values[4]),
                    SEND_ATTR_STR(macro_attr_names[5], values[5]),
                    SEND_ATTR_STR(macro_attr_names[6], values[6]),
                    SEND_ATTR_STR(macro_attr_names[7], values[7]), ATTR_TYPE_END);
}

int milter_macros_scan(int (*scan_fn)(VSTREAM *, int, ...), VSTREAM *stream, int flags, void *ptr) {
    auto *mp = static_cast<MILTER_MACROS *>(ptr);
    // The strings are read into scratch buffers first, so that a failed read leaves mp as it was.
    vstring_ptr bufs[MACRO_LIST_COUNT];
    for (auto &buf : bufs)
        buf.reset(vstring_alloc(10));
    int count =
        scan_fn(stream, flags | ATTR_FLAG_MORE, RECV_ATTR_STR(macro_attr_names[0], bufs[0].get()),
                RECV_ATTR_STR(macro_attr_names[1], bufs[1].get()),
                RECV_ATTR_STR(macro_attr_names[2], bufs[2].get()),
                RECV_ATTR_STR(macro_attr_names[3], bufs[3].get()),
                RECV_ATTR_STR(macro_attr_names[4], bufs[4].get()),
                RECV_ATTR_STR(macro_attr_names[5], bufs[5].get()),
                RECV_ATTR_STR(macro_attr_names[6], bufs[6].get()),
                RECV_ATTR_STR(macro_attr_names[7], bufs[7].get()), ATTR_TYPE_END);
    // A partial read counts as failure: with seven lists received, none of them is stored.
    if (count != MACRO_LIST_COUNT)
        return -1;
    for (int n = 0; n < MACRO_LIST_COUNT; ++n) {
        // mp must come from one of the constructors, since its old strings are freed here; null
        // slots are fine.
        if (char *old = *member(mp, n))
            myfree(old);
        *member(mp, n) = mystrdup(vstring_str(bufs[n].get()));
    }
    return count;
}
