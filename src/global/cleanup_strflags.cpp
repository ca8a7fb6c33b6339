// cleanup_strflags.cpp - the cleanup request flags as words for logging.

#include "cleanup_user.h"
#include "msg.h"
#include "vstring.h"

namespace {

// Spells out the set bits of a cleanup request flag word as names with a space between them.
// cleanup_strflags walks the table in order and clears each bit it has named, so what remains at
// the end is a flag without a row, and that is a panic. The text lives in one static buffer, which
// the next call with nonzero flags overwrites.
struct flag_word {
    unsigned flag;
    const char *word;
};

constexpr flag_word flag_words[] = {
    {.flag = CLEANUP_FLAG_BOUNCE, .word = "enable_bad_mail_bounce"},
    {.flag = CLEANUP_FLAG_FILTER, .word = "enable_header_body_filter"},
    {.flag = CLEANUP_FLAG_HOLD, .word = "hold_message"},
    {.flag = CLEANUP_FLAG_DISCARD, .word = "discard_message"},
    {.flag = CLEANUP_FLAG_BCC_OK, .word = "enable_automatic_bcc"},
    {.flag = CLEANUP_FLAG_MAP_OK, .word = "enable_address_mapping"},
    {.flag = CLEANUP_FLAG_MILTER, .word = "enable_milters"},
    {.flag = CLEANUP_FLAG_SMTP_REPLY, .word = "enable_smtp_reply"},
};

} // namespace

const char *cleanup_strflags(unsigned flags) {
    static VSTRING *result;

    if (flags == 0)
        return "none";
    if (result == nullptr)
        result = vstring_alloc(20);
    VSTRING_RESET(result);
    for (const flag_word &row : flag_words) {
        if (flags & row.flag) {
            if (VSTRING_LEN(result) > 0)
                VSTRING_ADDCH(result, ' ');
            vstring_strcat(result, row.word);
            flags &= ~row.flag;
        }
    }
    // A new flag needs a row in the table before it may be passed here.
    if (flags != 0)
        msg_panic("cleanup_strflags: unrecognized flag value(s) 0x%x", flags);
    VSTRING_TERMINATE(result);
    return vstring_str(result);
}
