// screend_tests.cpp - the cache value of a client and the test flags it
// gives a session.
#include "msg.h"
#include "screend.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <strings.h>

namespace {

// The five tests in cache order, with their TODO flag and stamp.
struct GVS_TEST {
    int todo_flag;
    // A member pointer lets one loop read or write this stamp in any session.
    time_t GVS_STATE::*stamp;
    // A function, because the settings are read at run time while the table is constant.
    bool (*enabled)();
};

// Row order is the field order of the cache value. gvs_parse_tests matches rows to fields by
// index, while gvs_print_tests spells the same order out by hand, so both must change together.
constexpr GVS_TEST gvs_tests[] = {
    {.todo_flag = GVS_FLAG_PREGR_TODO,
     .stamp = &GVS_STATE::pregr_stamp,
     .enabled = [] { return *var_gvs_greet_banner != 0; }},
    {.todo_flag = GVS_FLAG_DNSBL_TODO,
     .stamp = &GVS_STATE::dnsbl_stamp,
     .enabled = [] { return *var_gvs_dnsbl_sites != 0; }},
    {.todo_flag = GVS_FLAG_PIPEL_TODO,
     .stamp = &GVS_STATE::pipel_stamp,
     .enabled = [] { return var_gvs_pipel_enable != 0; }},
    {.todo_flag = GVS_FLAG_NSMTP_TODO,
     .stamp = &GVS_STATE::nsmtp_stamp,
     .enabled = [] { return var_gvs_nsmtp_enable != 0; }},
    {.todo_flag = GVS_FLAG_BARLF_TODO,
     .stamp = &GVS_STATE::barlf_stamp,
     .enabled = [] { return var_gvs_barlf_enable != 0; }},
};

// Reads one unsigned decimal field at *cp; false when none is there.
bool gvs_read_field(const char **cp, unsigned long *out) {
    // Works on a copy, so a failed read leaves the caller's position and output untouched.
    const char *start = *cp;
    while (*start == ' ' || *start == '\t')
        start++;
    // strtoul alone would accept a sign and turn "-1" into a huge value.
    if (*start < '0' || *start > '9')
        return false;
    char *end;
    errno = 0;
    unsigned long val = strtoul(start, &end, 10);
    if (errno == ERANGE)
        return false;
    *out = val;
    *cp = end;
    return true;
}

struct FLAG_NAME {
    int flag;
    const char *name;
};

constexpr FLAG_NAME gvs_flag_names[] = {
    {GVS_FLAG_NOFORWARD, "NOFORWARD"},
    {GVS_FLAG_USING_TLS, "USING_TLS"},
    {GVS_FLAG_NEW, "NEW"},
    {GVS_FLAG_BLIST_FAIL, "BLIST_FAIL"},
    {GVS_FLAG_HANGUP, "HANGUP"},
    {GVS_FLAG_PENAL_UPDATE, "PENAL_UPDATE"},
    {GVS_FLAG_WLIST_FAIL, "WLIST_FAIL"},
    {GVS_FLAG_PREGR_FAIL, "PREGR_FAIL"},
    {GVS_FLAG_PREGR_PASS, "PREGR_PASS"},
    {GVS_FLAG_PREGR_TODO, "PREGR_TODO"},
    {GVS_FLAG_PREGR_DONE, "PREGR_DONE"},
    {GVS_FLAG_DNSBL_FAIL, "DNSBL_FAIL"},
    {GVS_FLAG_DNSBL_PASS, "DNSBL_PASS"},
    {GVS_FLAG_DNSBL_TODO, "DNSBL_TODO"},
    {GVS_FLAG_DNSBL_DONE, "DNSBL_DONE"},
    {GVS_FLAG_PIPEL_FAIL, "PIPEL_FAIL"},
    {GVS_FLAG_PIPEL_PASS, "PIPEL_PASS"},
    {GVS_FLAG_PIPEL_TODO, "PIPEL_TODO"},
    {GVS_FLAG_PIPEL_SKIP, "PIPEL_SKIP"},
    {GVS_FLAG_NSMTP_FAIL, "NSMTP_FAIL"},
    {GVS_FLAG_NSMTP_PASS, "NSMTP_PASS"},
    {GVS_FLAG_NSMTP_TODO, "NSMTP_TODO"},
    {GVS_FLAG_NSMTP_SKIP, "NSMTP_SKIP"},
    {GVS_FLAG_BARLF_FAIL, "BARLF_FAIL"},
    {GVS_FLAG_BARLF_PASS, "BARLF_PASS"},
    {GVS_FLAG_BARLF_TODO, "BARLF_TODO"},
    {static_cast<int>(GVS_FLAG_BARLF_SKIP), "BARLF_SKIP"},
};

} // namespace

// Stamps are set to new even for disabled tests, but only enabled ones are marked as still to do.
void gvs_new_tests(GVS_STATE *state) {
    state->flags |= GVS_FLAG_NEW;
    for (const GVS_TEST &t : gvs_tests) {
        state->*t.stamp = GVS_STAMP_NEW;
        if (t.enabled())
            state->flags |= t.todo_flag;
    }
    state->penal_stamp = GVS_STAMP_NEW;
}

// For "100;200" at time 150, two fields are read and the other four filled in. The first test is
// due if enabled, since 100 is past; the second is not.
void gvs_parse_tests(GVS_STATE *state, const char *value, time_t now) {
    unsigned long fields[6];
    const char *cp = value;
    size_t got = 0;

    // Parse as far as the value goes; what is missing counts as disabled.
    while (got < 6 && gvs_read_field(&cp, &fields[got])) {
        got++;
        // Anything but a semicolon after a number ends the parse, though the number itself is
        // kept.
        if (*cp != ';')
            break;
        cp++;
    }
    std::fill(fields + got, fields + 6, static_cast<unsigned long>(GVS_STAMP_DISABLED));

    state->flags = 0;
    for (size_t i = 0; i < std::size(gvs_tests); i++) {
        const GVS_TEST &t = gvs_tests[i];
        state->*t.stamp = static_cast<time_t>(fields[i]);
        // This looks at disabled tests too, which is why gvs_print_tests replaces their new stamps
        // before saving.
        if (fields[i] == GVS_STAMP_NEW)
            state->flags |= GVS_FLAG_NEW;
        // A stamp equal to the current time has not yet expired.
        if (t.enabled() && static_cast<time_t>(fields[i]) < now)
            state->flags |= t.todo_flag;
    }
    // The sixth field has no row in the table and sets no flag here.
    state->penal_stamp = static_cast<time_t>(fields[5]);
}

// The caller must have set at least one update flag, otherwise this panics. It may also change
// stamps in the session, not just print them.
char *gvs_print_tests(VSTRING *buf, GVS_STATE *state) {
    if ((state->flags & GVS_FLAG_ANY_UPDATE) == 0)
        msg_panic("%s: attempt to save a no-update record", "gvs_print_tests");
    // Left as new, such a stamp would mark the client as new again at each later lookup.
    for (const GVS_TEST &t : gvs_tests)
        if (!t.enabled() && state->*t.stamp == GVS_STAMP_NEW)
            state->*t.stamp = GVS_STAMP_DISABLED;
    vstring_sprintf(buf, "%lu;%lu;%lu;%lu;%lu;%lu", static_cast<unsigned long>(state->pregr_stamp),
                    static_cast<unsigned long>(state->dnsbl_stamp),
                    static_cast<unsigned long>(state->pipel_stamp),
                    static_cast<unsigned long>(state->nsmtp_stamp),
                    static_cast<unsigned long>(state->barlf_stamp),
                    static_cast<unsigned long>(state->penal_stamp));
    return vstring_str(buf);
}

// The result lives in one static buffer, so the next call overwrites it; copy it if two are needed
// in one message.
const char *gvs_print_state_flags(int flags, const char *caller) {
    static VSTRING *buf;
    if (buf == nullptr)
        buf = vstring_alloc(100);
    vstring_strcpy(buf, "");
    // Unsigned, so that masking and clearing also work cleanly on the top bit.
    unsigned left = static_cast<unsigned>(flags);
    for (const FLAG_NAME &f : gvs_flag_names) {
        if (left & static_cast<unsigned>(f.flag)) {
            if (VSTRING_LEN(buf))
                vstring_strcat(buf, "|");
            vstring_strcat(buf, f.name);
            // Clearing named bits leaves only those the table lacks, so a flag added without a
            // name here ends in the panic below.
            left &= ~static_cast<unsigned>(f.flag);
        }
    }
    if (left)
        msg_panic("%s: unknown flag bits 0x%x", caller, left);
    return VSTRING_LEN(buf) ? vstring_str(buf) : "0";
}

// Takes all five lifetimes into account, whether or not their tests are enabled.
int gvs_min_ttl(void) {
    return std::min({var_gvs_greet_ttl, var_gvs_dnsbl_ttl, var_gvs_pipel_ttl, var_gvs_nsmtp_ttl,
                     var_gvs_barlf_ttl});
}

// Matching ignores case, and "continue" gives the same code as "ignore". The parameter name serves
// only the error message.
int gvs_action_code(const char *param_name, const char *value) {
    struct ACTION {
        const char *name;
        int code;
    };

    static constexpr ACTION actions[] = {
        {"drop", GVS_ACT_DROP},
        {"enforce", GVS_ACT_ENFORCE},
        {"ignore", GVS_ACT_IGNORE},
        {"continue", GVS_ACT_IGNORE},
    };
    for (const ACTION &a : actions)
        if (strcasecmp(a.name, value) == 0)
            return a.code;
    // msg_fatal ends the process, so no value is returned for an unknown word.
    msg_fatal("bad %s value: %s", param_name, value);
}
