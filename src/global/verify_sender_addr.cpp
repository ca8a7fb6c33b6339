// verify_sender_addr.cpp - the sender address of address verification
// probes.

#include "verify_sender_addr.h"

#include "events.h"
#include "msg.h"
#include "rewrite_clnt.h"
#include "safe_ultostr.h"
#include "verify_sender_addr_private.h"
#include "vstring.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>

// Makes and checks the sender address of verification probes. With a positive time to live,
// make_verify_sender_addr puts the number of the current period behind the local part, and
// valid_verify_sender_addr accepts it for a limited time and returns the address without the
// stamp. Both sides pass the configured sender through the same local rewriting, so their forms
// can be compared.
char *var_verify_sender;
int var_verify_sender_ttl;

namespace {

// The period number is written in base 31: digits and upper-case
// consonants, so a stamp never spells a word.
constexpr int stamp_base = 31;

time_t (*clock_fn)(void) = event_time;

bool is_null_sender(const char *sender) {
    return *sender == 0 || strcmp(sender, "<>") == 0;
}

// The time to live is the divisor, so callers must first check that it is above zero.
unsigned long current_period() {
    return (unsigned long)clock_fn() / (unsigned long)var_verify_sender_ttl;
}

// The configured sender rewritten in the "local" context, built once.
const char *time_independent_sender() {
    static VSTRING *form;

    // Later changes of var_verify_sender are not seen once this form exists.
    if (form == nullptr) {
        form = vstring_alloc(10);
        rewrite_clnt_internal(REWRITE_LOCAL, var_verify_sender, form);
    }
    return vstring_str(form);
}

// Where the period stamp starts in addr, or null when addr's local part
// and domain are not those of the time-independent form.
const char *after_local_part(const char *addr, const char *form) {
    const char *my_at = strchr(form, '@');
    size_t local_len = my_at ? (size_t)(my_at - form) : strlen(form);
    const char *their_at = strchr(addr, '@');

    // A match also proves that addr is at least local_len long with no '@' in that part, so the
    // returned pointer stays inside addr.
    if (strncasecmp(addr, form, local_len) != 0)
        return nullptr;
    if (my_at != nullptr) {
        if (their_at == nullptr || strcasecmp(their_at, my_at) != 0)
            return nullptr;
    } else if (their_at != nullptr) {
        return nullptr;
    }
    return addr + local_len;
}

bool stamp_is_current(const char *stamp) {
    // Number parsing in the strtoul style may accept leading blanks or a sign; a stamp has to
    // start with a digit or letter.
    if (!isalnum((unsigned char)*stamp))
        return false;
    char *end;
    errno = 0;
    unsigned long period = safe_strtoul(stamp, &end, stamp_base);
    if (errno != 0 || (*end != '@' && *end != 0))
        return false;
    unsigned long now = current_period();
    // The neighbouring periods pass too, so a stamp lasts between one and two times the time to
    // live. Adding on both sides avoids now - 1, which would wrap at period 0.
    return period + 1 >= now && period <= now + 1;
}

} // namespace

void verify_sender_addr_clock(time_t (*now)(void)) {
    clock_fn = now ? now : event_time;
}

const char *make_verify_sender_addr(void) {
    static VSTRING *sender;
    static VSTRING *stamp;
    static VSTRING *rewritten;

    if (is_null_sender(var_verify_sender))
        return "";
    if (*var_verify_sender == '@')
        msg_fatal("parameter %s: value \"%s\" must not start with '@'", VAR_VERIFY_SENDER,
                  var_verify_sender);
    const char *at = strchr(var_verify_sender, '@');
    if (at != nullptr && at[1] == 0)
        msg_fatal("parameter %s: value \"%s\" must not end with '@'", VAR_VERIFY_SENDER,
                  var_verify_sender);
    if (sender == nullptr) {
        sender = vstring_alloc(10);
        stamp = vstring_alloc(10);
        rewritten = vstring_alloc(10);
    }
    // The stamp goes into a copy, and the setting stays as configured. The returned string lives
    // in a static buffer that the next call overwrites.
    vstring_strcpy(sender, var_verify_sender);
    if (var_verify_sender_ttl > 0) {
        safe_ultostr(stamp, current_period(), stamp_base, 0, 0);
        if (at != nullptr)
            vstring_insert(sender, at - var_verify_sender, vstring_str(stamp), VSTRING_LEN(stamp));
        else
            vstring_strcat(sender, vstring_str(stamp));
    }
    rewrite_clnt_internal(REWRITE_LOCAL, vstring_str(sender), rewritten);
    return vstring_str(rewritten);
}

const char *valid_verify_sender_addr(const char *addr) {
    if (is_null_sender(var_verify_sender))
        return *addr == 0 ? "" : nullptr;
    const char *form = time_independent_sender();
    const char *rest = after_local_part(addr, form);
    if (rest == nullptr)
        return nullptr;
    if (var_verify_sender_ttl > 0) {
        if (!stamp_is_current(rest))
            return nullptr;
    } else if (*rest != '@' && *rest != 0) {
        // Without stamps, text after the local part makes it a different address.
        return nullptr;
    }
    return form;
}
