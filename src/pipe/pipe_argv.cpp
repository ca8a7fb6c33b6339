// pipe_argv.cpp - expansion of the command words: request-wide macros from
// the "pipe_command" table, per-recipient macros from each recipient.
#include "dict.h"
#include "fold_addr.h"
#include "mac_expand.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "pipe.h"
#include "quote_822_local.h"
#include "scoped.h"
#include "split_addr.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct rcpt_macro {
    std::string_view name;
    int bit;
};

constexpr rcpt_macro rcpt_macros[] = {
    {.name = "recipient", .bit = PIPE_FLAG_RCPT},
    {.name = "original_recipient", .bit = PIPE_FLAG_ORIG_RCPT},
    {.name = "user", .bit = PIPE_FLAG_USER},
    {.name = "extension", .bit = PIPE_FLAG_EXTENSION},
    {.name = "mailbox", .bit = PIPE_FLAG_MAILBOX},
    {.name = "domain", .bit = PIPE_FLAG_DOMAIN},
};

int rcpt_macro_bit(const char *name) {
    for (const rcpt_macro &m : rcpt_macros)
        if (m.name == name)
            return m.bit;
    return 0;
}

// The scan of one command word: which per-recipient macros it uses, and
// the first name that is neither per-recipient nor in the table.
struct PIPE_STATE {
    const char *service;
    int expand_flag;
    std::string bad_name;
};

// The values of one recipient's macros.
struct rcpt_values {
    std::string recipient;
    std::string original_recipient;
    std::string user;
    std::string extension;
    std::string mailbox;
    std::string domain;

    const char *find(int bit) const {
        switch (bit) {
        case PIPE_FLAG_RCPT:
            return recipient.c_str();
        case PIPE_FLAG_ORIG_RCPT:
            return original_recipient.c_str();
        case PIPE_FLAG_USER:
            return user.c_str();
        case PIPE_FLAG_EXTENSION:
            return extension.c_str();
        case PIPE_FLAG_MAILBOX:
            return mailbox.c_str();
        case PIPE_FLAG_DOMAIN:
            return domain.c_str();
        default:
            return nullptr;
        }
    }
};

// The parse callback of the scan (MAC_EXP_FLAG_SCAN_ONLY looks up every
// name, in both branches of a conditional).
const char *parse_callback(const char *name, int, void *context) {
    auto *state = static_cast<PIPE_STATE *>(context);
    if (int bit = rcpt_macro_bit(name)) {
        state->expand_flag |= bit;
        return "";
    }
    if (const char *value = dict_lookup(PIPE_DICT_TABLE, name))
        return value;
    if (state->bad_name.empty())
        state->bad_name = name;
    return nullptr;
}

const char *expand_callback(const char *name, int, void *context) {
    auto *values = static_cast<const rcpt_values *>(context);
    if (int bit = rcpt_macro_bit(name))
        return values != nullptr ? values->find(bit) : "";
    return dict_lookup(PIPE_DICT_TABLE, name);
}

int fold_flags(int flags) {
    return ((flags & PIPE_OPT_FOLD_USER) ? FOLD_OPT_USER : 0) |
           ((flags & PIPE_OPT_FOLD_HOST) ? FOLD_OPT_HOST : 0);
}

rcpt_values recipient_values(const RECIPIENT *rcpt, int flags) {
    rcpt_values v;
    vstring_ptr buf(vstring_alloc(100));
    v.recipient = vstring_str(morph_recipient(buf.get(), rcpt->address, flags));
    v.original_recipient = vstring_str(morph_recipient(buf.get(), rcpt->orig_addr, flags));

    std::string folded(rcpt->address);
    fold_addr(folded.data(), fold_flags(flags));
    size_t at = folded.rfind('@');
    if (at == std::string::npos) {
        msg_warn("no @ in recipient address: %s", rcpt->address);
        v.mailbox = folded;
    } else {
        v.mailbox = folded.substr(0, at);
        v.domain = folded.substr(at + 1);
    }
    v.user = v.mailbox;
    if (*var_rcpt_delim == 0)
        return v;
    // A local part that starts with the delimiter has an empty user (the
    // address lookups keep such a name whole; a command argument need not).
    if (v.user[0] == *var_rcpt_delim) {
        v.extension = v.user.substr(1);
        v.user.clear();
    } else if (const char *ext = split_addr(v.user.data(), *var_rcpt_delim)) {
        v.extension = ext;
        v.user.resize(strlen(v.user.c_str()));
    }
    return v;
}

// Expands word once into argv; false on a malformed word.
bool expand_word(ARGV *argv, VSTRING *buf, const char *word, const rcpt_values *values) {
    if (mac_expand(buf, word, MAC_EXP_FLAG_NONE, nullptr, expand_callback,
                   const_cast<rcpt_values *>(values)) &
        MAC_PARSE_FAILED)
        return false;
    argv_add(argv, vstring_str(buf), nullptr);
    return true;
}

} // namespace

VSTRING *morph_recipient(VSTRING *result, const char *address, int flags) {
    std::string folded(address);
    fold_addr(folded.data(), fold_flags(flags));
    if (flags & PIPE_OPT_QUOTE_LOCAL)
        quote_822_local_flags(result, folded.c_str(), QUOTE_OPT_8BIT);
    else
        vstring_strcpy(result, folded.c_str());
    return result;
}

ARGV *expand_argv(const char *service, char **command, RECIPIENT_LIST *rcpt_list, int flags) {
    argv_ptr result(argv_alloc(10));
    vstring_ptr buf(vstring_alloc(100));
    std::vector<rcpt_values> values;

    for (char **word = command; *word != nullptr; word++) {
        PIPE_STATE state{.service = service, .expand_flag = 0, .bad_name = {}};
        if (mac_expand(nullptr, *word, MAC_EXP_FLAG_SCAN_ONLY, nullptr, parse_callback, &state) &
            MAC_PARSE_FAILED)
            return nullptr;
        if (!state.bad_name.empty()) {
            msg_warn("file %s/%s: service %s: unknown macro name: \"%s\"", var_config_dir,
                     "master.cf", service, state.bad_name.c_str());
            return nullptr;
        }
        if (state.expand_flag == 0) {
            if (!expand_word(result.get(), buf.get(), *word, nullptr))
                return nullptr;
            continue;
        }
        // One argument per recipient, even when its values are empty: a
        // recipient that contributed nothing would be reported with the
        // others without the command ever seeing it.
        if (values.empty())
            for (int n = 0; n < rcpt_list->len; n++)
                values.push_back(recipient_values(rcpt_list->info + n, flags));
        for (const rcpt_values &v : values)
            if (!expand_word(result.get(), buf.get(), *word, &v))
                return nullptr;
    }
    argv_terminate(result.get());
    return result.release();
}
