// header_opts.cpp - the message header names the mail system knows.
#include "header_opts.h"

#include "htable.h"
#include "msg.h"
#include "stringops.h"
#include "vstring.h"

#include <cstring>
#include <iterator>

namespace {

// Lookups go through the hash, so the order of the rows does not matter. Callers get pointers into
// this array, and therefore see the names in the spelling used here.
const HEADER_OPTS header_opts[] = {
    {.name = "Apparently-To", .type = HDR_APPARENTLY_TO, .flags = HDR_BIT_RECIPIENT},
    {.name = "Bcc", .type = HDR_BCC, .flags = HDR_BIT_DROP | HDR_BIT_RECIPIENT | HDR_BIT_EXTRACT},
    {.name = "Cc", .type = HDR_CC, .flags = HDR_BIT_RECIPIENT | HDR_BIT_EXTRACT},
    {.name = "Content-Description", .type = HDR_CONTENT_DESCRIPTION, .flags = HDR_BIT_MIME},
    {.name = "Content-Disposition", .type = HDR_CONTENT_DISPOSITION, .flags = HDR_BIT_MIME},
    {.name = "Content-ID", .type = HDR_CONTENT_ID, .flags = HDR_BIT_MIME},
    {.name = "Content-Length", .type = HDR_CONTENT_LENGTH, .flags = HDR_BIT_DROP},
    {.name = "Content-Transfer-Encoding",
     .type = HDR_CONTENT_TRANSFER_ENCODING,
     .flags = HDR_BIT_MIME},
    {.name = "Content-Type", .type = HDR_CONTENT_TYPE, .flags = HDR_BIT_MIME},
    {.name = "Delivered-To", .type = HDR_DELIVERED_TO, .flags = 0},
    {.name = "Disposition-Notification-To", .type = HDR_DISP_NOTIFICATION, .flags = HDR_BIT_SENDER},
    {.name = "Date", .type = HDR_DATE, .flags = 0},
    {.name = "Errors-To", .type = HDR_ERRORS_TO, .flags = HDR_BIT_SENDER},
    {.name = "From", .type = HDR_FROM, .flags = HDR_BIT_SENDER},
    {.name = "Mail-Followup-To", .type = HDR_MAIL_FOLLOWUP_TO, .flags = HDR_BIT_SENDER},
    {.name = "Message-Id", .type = HDR_MESSAGE_ID, .flags = 0},
    {.name = "MIME-Version", .type = HDR_MIME_VERSION, .flags = HDR_BIT_MIME},
    {.name = "Received", .type = HDR_RECEIVED, .flags = 0},
    {.name = "Reply-To", .type = HDR_REPLY_TO, .flags = HDR_BIT_SENDER},
    {.name = "Resent-Bcc",
     .type = HDR_RESENT_BCC,
     .flags = HDR_BIT_DROP | HDR_BIT_RECIPIENT | HDR_BIT_RESENT | HDR_BIT_EXTRACT},
    {.name = "Resent-Cc",
     .type = HDR_RESENT_CC,
     .flags = HDR_BIT_RECIPIENT | HDR_BIT_RESENT | HDR_BIT_EXTRACT},
    {.name = "Resent-Date", .type = HDR_RESENT_DATE, .flags = HDR_BIT_RESENT},
    {.name = "Resent-From", .type = HDR_RESENT_FROM, .flags = HDR_BIT_SENDER | HDR_BIT_RESENT},
    {.name = "Resent-Message-Id", .type = HDR_RESENT_MESSAGE_ID, .flags = HDR_BIT_RESENT},
    {.name = "Resent-Reply-To",
     .type = HDR_RESENT_REPLY_TO,
     .flags = HDR_BIT_RECIPIENT | HDR_BIT_RESENT},
    {.name = "Resent-Sender", .type = HDR_RESENT_SENDER, .flags = HDR_BIT_SENDER | HDR_BIT_RESENT},
    {.name = "Resent-To",
     .type = HDR_RESENT_TO,
     .flags = HDR_BIT_RECIPIENT | HDR_BIT_RESENT | HDR_BIT_EXTRACT},
    {.name = "Return-Path", .type = HDR_RETURN_PATH, .flags = HDR_BIT_DROP | HDR_BIT_SENDER},
    {.name = "Return-Receipt-To", .type = HDR_RETURN_RECEIPT_TO, .flags = HDR_BIT_SENDER},
    {.name = "Sender", .type = HDR_SENDER, .flags = HDR_BIT_SENDER},
    {.name = "To", .type = HDR_TO, .flags = HDR_BIT_RECIPIENT | HDR_BIT_EXTRACT},
};

// Built on first use, keyed by lower-case name; never freed.
HTABLE *header_hash;

HTABLE *header_table() {
    if (header_hash == nullptr) {
        // Sized for one slot per row; the rows are entered once and the table is not changed
        // afterwards.
        header_hash = htable_create(static_cast<int>(std::size(header_opts)));
        VSTRING *key = vstring_alloc(32);
        for (const HEADER_OPTS &opts : header_opts) {
            // lowercase() works in place, so it gets a copy and the names in the constant table
            // stay as they are.
            vstring_strcpy(key, opts.name);
            // The hash table keeps its own copy of the key, which lets one buffer serve all rows
            // and be freed after the loop. The value is the row's address; the cast is needed
            // because the table holds plain void pointers, and header_opts_find() makes it const
            // again.
            htable_enter(header_hash, lowercase(vstring_str(key)),
                         const_cast<HEADER_OPTS *>(&opts));
        }
        vstring_free(key);
    }
    return header_hash;
}

} // namespace

// Returns null for an unknown name, else a row with static lifetime that the caller must not free.
const HEADER_OPTS *header_opts_find(const char *string) {
    const char *colon = strchr(string, ':');

    // The caller must already know that the text has a colon. A missing one is treated as a
    // program error and ends the process.
    if (colon == nullptr)
        msg_panic("header_opts_find: no colon in header: %.30s", string);
    ssize_t len = colon - string;
    // Blanks between name and colon do not count: in "content-type  : text/plain" the colon is at
    // 14 and len drops to 12. The len > 0 test keeps the loop inside the string when the name is
    // empty, as in ": x".
    while (len > 0 && (string[len - 1] == ' ' || string[len - 1] == '\t'))
        len -= 1;

    // One buffer for the process: header names are short, lookups frequent.
    static VSTRING *key;
    // Each call overwrites the buffer, but the result points into header_opts and stays valid.
    if (key == nullptr)
        key = vstring_alloc(32);
    // Copies just the name and terminates it, so the whole name has to match: neither "Fro" nor
    // "From-X" finds "From".
    vstring_strncpy(key, string, len);
    return static_cast<const HEADER_OPTS *>(
        htable_find(header_table(), lowercase(vstring_str(key))));
}
