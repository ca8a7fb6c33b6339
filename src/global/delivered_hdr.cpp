// delivered_hdr.cpp - the Delivered-To addresses of a queued message.
#include "delivered_hdr.h"

#include "fold_addr.h"
#include "header_opts.h"
#include "is_header.h"
#include "msg.h"
#include "mymalloc.h"
#include "quote_822_local.h"
#include "rec_type.h"
#include "record.h"
#include "vstream.h"

namespace {

// The value of a known Delivered-To header in the record text, or null.
char *delivered_value(char *text, ssize_t len) {
    ssize_t name_len = is_header_buf(text, len);
    if (name_len == 0)
        return nullptr;
    const HEADER_OPTS *hp = header_opts_find(text);
    if (hp == nullptr || hp->type != HDR_DELIVERED_TO)
        return nullptr;
    // Steps over the name and the colon. In "Delivered-To: a@b" name_len is 12, so cp starts at
    // 13, the blank that the loop then skips.
    char *cp = text + name_len + 1;
    while (*cp == ' ' || *cp == '\t')
        cp++;
    return cp;
}

} // namespace

// Reads header records from offset on and keeps each distinct address in a table for
// delivered_hdr_find(). The caller keeps fp, whose position has moved, and releases the result
// with delivered_hdr_free().
DELIVERED_HDR_INFO *delivered_hdr_init(VSTREAM *fp, off_t offset, int flags) {
    DELIVERED_HDR_INFO *info = static_cast<DELIVERED_HDR_INFO *>(mymalloc(sizeof(*info)));

    info->flags = flags;
    info->buf = vstring_alloc(10);
    info->table = htable_create(0);
    if (vstream_fseek(fp, offset, SEEK_SET) < 0)
        msg_fatal("seek queue file %s: %m", VSTREAM_PATH(fp));

    // used counts distinct addresses, so repeated headers do not use up the limit. Any record of
    // another type also ends the scan.
    while (info->table->used < DELIVERED_HDR_LIMIT && rec_get(fp, info->buf, 0) == REC_TYPE_NORM) {
        char *text = vstring_str(info->buf);
        ssize_t len = VSTRING_LEN(info->buf);
        // A continuation line is skipped before the header test, which would otherwise end the
        // scan.
        if (len > 0 && (text[0] == ' ' || text[0] == '\t'))
            continue;
        if (is_header_buf(text, len) == 0)
            break;
        char *value = delivered_value(text, len);
        if (value == nullptr)
            continue;
        // Folds before storing, as the search folds before looking up; both sides must use the
        // same flags.
        if (flags & (FOLD_OPT_USER | FOLD_OPT_HOST))
            fold_addr(value, flags);
        if (msg_verbose)
            msg_info("delivered_hdr_init: %s", value);
        if (htable_locate(info->table, value) == nullptr)
            htable_enter(info->table, value, nullptr);
    }
    return info;
}

int delivered_hdr_find(DELIVERED_HDR_INFO *info, const char *address) {
    quote_822_local_flags(info->buf, address, QUOTE_OPT_8BIT);
    if (info->flags & (FOLD_OPT_USER | FOLD_OPT_HOST))
        fold_addr(vstring_str(info->buf), info->flags);
    return htable_locate(info->table, vstring_str(info->buf)) != nullptr;
}

void delivered_hdr_free(DELIVERED_HDR_INFO *info) {
    vstring_free(info->buf);
    // Entries carry null values, so no function to free them is needed.
    htable_free(info->table, nullptr);
    myfree(info);
}
