// verp_sender.cpp - VERP sender addresses and their delimiters.
#include "verp_sender.h"

#include "mail_params.h"
#include "recipient_list.h"

#include <cstring>

namespace {

// The length of addr's local part (before its last "@").
size_t local_len(const char *addr) {
    const char *ratsign = strrchr(addr, '@');
    return ratsign ? size_t(ratsign - addr) : strlen(addr);
}

} // namespace

VSTRING *verp_sender(VSTRING *buf, const char *delimiters, const char *sender,
                     const RECIPIENT *rcpt_info) {
    const char *rcpt =
        (rcpt_info->orig_addr && *rcpt_info->orig_addr) ? rcpt_info->orig_addr : rcpt_info->address;
    size_t send_local = local_len(sender);
    size_t rcpt_local = local_len(rcpt);

    vstring_strncpy(buf, sender, send_local);
    VSTRING_ADDCH(buf, delimiters[0]);
    vstring_strncat(buf, rcpt, rcpt_local);
    // A recipient without a domain, or with nothing after its "@", adds no second delimiter.
    if (rcpt[rcpt_local] && rcpt[rcpt_local + 1]) {
        VSTRING_ADDCH(buf, delimiters[1]);
        vstring_strcat(buf, rcpt + rcpt_local + 1);
    }
    if (sender[send_local] && sender[send_local + 1]) {
        VSTRING_ADDCH(buf, '@');
        vstring_strcat(buf, sender + send_local + 1);
    }
    VSTRING_TERMINATE(buf);
    return buf;
}

const char *verp_delims_verify(const char *delims) {
    // The length goes first: strchr would also find a terminating null, so a short string could
    // pass the tests below.
    if (strlen(delims) != 2)
        return "bad VERP delimiter character count";
    if (strchr(var_verp_filter, delims[0]) == nullptr)
        return "bad first VERP delimiter character";
    if (strchr(var_verp_filter, delims[1]) == nullptr)
        return "bad second VERP delimiter character";
    return nullptr;
}
