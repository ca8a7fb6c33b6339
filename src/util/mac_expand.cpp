// mac_expand.cpp - expand $name references through a lookup callback.
#include "mac_expand.h"

#include "msg.h"
#include "stringops.h"

#include <cstring>

namespace {

// The state of one expansion, shared by all nesting levels.
struct MAC_EXP {
    VSTRING *result;
    int flags;
    const char *filter;
    MAC_EXP_LOOKUP_FN lookup;
    void *context;
    int status;
    int level;
    const char *pattern; // the text being expanded
    long references;     // references handled so far, at every level
};

constexpr int mac_exp_max_level = 100;

// References that one expansion may handle. The nesting limit alone does
// not bound the work: values that each refer twice to the next one
// ("a = $b$b", "b = $c$c", ...) double it with every level.
constexpr long mac_exp_max_references = 100000;

int mac_expand_callback(int type, VSTRING *buf, void *ptr);

// Appends a looked-up value, replacing characters outside the filter.
void append_value(MAC_EXP *mc, const char *value) {
    ssize_t start = VSTRING_LEN(mc->result);
    vstring_strcat(mc->result, value);
    if (mc->filter == nullptr)
        return;
    for (char *cp = vstring_str(mc->result) + start; (cp += strspn(cp, mc->filter))[0] != 0;)
        *cp++ = '_';
}

void expand_reference(MAC_EXP *mc, VSTRING *buf) {
    int mode = MAC_EXP_MODE_VALUE;
    int condition = 0;
    char *cond_text = nullptr;

    if (++mc->references > mac_exp_max_references) {
        msg_warn("unreasonable macro expansion: more than %ld references in \"%.100s\"",
                 mac_exp_max_references, mc->pattern);
        mc->status |= MAC_PARSE_FAILED;
        return;
    }

    for (char *cp = vstring_str(buf); *cp != 0; cp++) {
        if (*cp == '?' || *cp == ':') {
            condition = *cp;
            *cp = 0;
            cond_text = cp + 1;
            mode = MAC_EXP_MODE_PROBE;
            break;
        }
        if (!ascii_isalnum(static_cast<unsigned char>(*cp)) && *cp != '_') {
            msg_warn("macro name syntax error: \"%s\"", vstring_str(buf));
            mc->status |= MAC_PARSE_FAILED;
            return;
        }
    }
    bool scan_only = (mc->flags & MAC_EXP_FLAG_SCAN_ONLY) != 0;
    const char *value = mc->lookup(vstring_str(buf), mode, mc->context);

    if (condition == '?') {
        if ((value != nullptr && *value != 0) || scan_only)
            mc->status |= mac_parse(cond_text, mac_expand_callback, mc);
    } else if (condition == ':') {
        if (value == nullptr || *value == 0 || scan_only)
            mc->status |= mac_parse(cond_text, mac_expand_callback, mc);
    } else if (value == nullptr) {
        mc->status |= MAC_PARSE_UNDEFINED;
    } else if (*value == 0 || scan_only) {
        // Nothing to insert.
    } else if (mc->flags & MAC_EXP_FLAG_NESTED) {
        // Copy first: the nested walk makes further lookups.
        vstring_strcpy(buf, value);
        mc->status |= mac_parse(vstring_str(buf), mac_expand_callback, mc);
    } else {
        append_value(mc, value);
    }
}

int mac_expand_callback(int type, VSTRING *buf, void *ptr) {
    MAC_EXP *mc = static_cast<MAC_EXP *>(ptr);

    if (mc->level++ > mac_exp_max_level) {
        msg_warn("unreasonable macro call nesting: \"%s\"", vstring_str(buf));
        mc->status |= MAC_PARSE_FAILED;
    }
    // After the first error nothing more reaches the result.
    if ((mc->status & MAC_PARSE_FAILED) == 0) {
        if (type == MAC_PARSE_TEXT) {
            if ((mc->flags & MAC_EXP_FLAG_SCAN_ONLY) == 0)
                vstring_strcat(mc->result, vstring_str(buf));
        } else {
            expand_reference(mc, buf);
        }
    }
    mc->level--;
    return mc->status;
}

} // namespace

int mac_expand(VSTRING *result, const char *pattern, int flags, const char *filter,
               MAC_EXP_LOOKUP_FN lookup, void *context) {
    MAC_EXP mc = {
        .result = result,
        .flags = flags,
        .filter = filter,
        .lookup = lookup,
        .context = context,
        .status = 0,
        .level = 0,
        .pattern = pattern,
        .references = 0,
    };

    if ((flags & (MAC_EXP_FLAG_NO_RESET | MAC_EXP_FLAG_SCAN_ONLY)) == 0)
        VSTRING_RESET(result);
    int status = mac_parse(pattern, mac_expand_callback, &mc);
    if ((flags & MAC_EXP_FLAG_SCAN_ONLY) == 0)
        VSTRING_TERMINATE(result);
    return status;
}
