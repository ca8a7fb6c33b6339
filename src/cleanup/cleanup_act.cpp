// cleanup_act.cpp - the actions of header and body checks: what one table
// answer does to the line that matched and to the message.
#include "cleanup.h"
#include "dsn_util.h"
#include "is_header.h"
#include "msg.h"
#include "mymalloc.h"
#include "nvtable.h"
#include "record.h"
#include "stringops.h"
#include "vstring.h"

#include <cstring>

namespace {

// The action word of a table answer and the optional text after it.
struct check_action {
    // Points into the answer and has no terminator of its own, so it must be read together with
    // word_len and only while the answer is intact.
    const char *word;
    size_t word_len;
    const char *text;

    // The members are initialized in declaration order, and text relies on word and word_len being
    // set first. "REJECT  no thanks" gives word_len 6 and text "no thanks". A bare "HOLD" leaves
    // text at the terminating null, so it is empty but not null.
    explicit check_action(const char *answer)
        : word(answer), word_len(strcspn(answer, " \t")),
          text(answer + word_len + strspn(answer + word_len, " \t")) {}

    // The lengths must agree before the case-blind comparison, so "reject" matches REJECT but
    // "REJ" and "REJECTED" do not.
    bool is(const char *name) const {
        return word_len == strlen(name) && strncasecmp(word, name, word_len) == 0;
    }
};

// After these no further check runs for the message.
constexpr int CLEANUP_FLAG_CHECKS = CLEANUP_FLAG_FILTER | CLEANUP_FLAG_MILTER;

// The old string is freed before the new one is copied, so value must not point into member.
void replace_text(char *&member, const char *value) {
    if (member)
        myfree(member);
    member = mystrdup(value);
}

// Text that an action adds in a header must itself be a header.
bool bad_header_text(const char *context, const char *word, const char *text,
                     const char *map_name) {
    // Only the context "header" is restricted; text for other contexts passes unchecked. True
    // means that the caller must not use the text.
    if (strcmp(context, "header") != 0 || is_header(text) != 0)
        return false;
    msg_warn("bad %s header text \"%s\" in %s map -- need \"headername: headervalue\"", word, text,
             map_name);
    return true;
}

} // namespace

// A reason with the enhanced code of its own, or 5.7.1 in front; a code
// of class 2 is a table mistake, taken as a temporary failure.
void cleanup_act_reject(CLEANUP_STATE *state, const char *text, const char *map_name) {
    // Empty text takes both the code and the wording from the status table. Either way reason is a
    // new string that the state then owns.
    const CLEANUP_STAT_DETAIL *detail = cleanup_stat_detail(CLEANUP_STAT_CONT);
    char *reason = *text ? dsn_prepend(detail->dsn, text)
                         : concatenate(detail->dsn, " ", detail->text, (char *)nullptr);

    // Only the first digit is corrected: "2.1.0 try later" becomes "4.1.0 try later" and then
    // counts as a temporary failure below.
    if (*reason != '4' && *reason != '5') {
        msg_warn("bad DSN action in %s -- need 4.x.x or 5.x.x", map_name);
        *reason = '4';
    }
    if (state->reason)
        myfree(state->reason);
    state->reason = reason;
    // The choice also decides what happens to the message copy. When the client asked for bounces,
    // CLEANUP_STAT_DEFER is in the error mask and stops output, while CLEANUP_STAT_CONT is not, so
    // copying goes on and cleanup_flush() can return the whole message.
    state->errs |= (*reason == '4') ? CLEANUP_STAT_DEFER : CLEANUP_STAT_CONT;
    state->flags &= ~CLEANUP_FLAG_CHECKS;
}

// Each part starts with a blank, so it can follow existing text directly. An empty sender is still
// logged, as from=<>; only a null one is left out.
void cleanup_log_suffix(const CLEANUP_STATE *state, VSTRING *line) {
    if (state->sender)
        vstring_sprintf_append(line, " from=<%s>", state->sender);
    if (state->recip)
        vstring_sprintf_append(line, " to=<%s>", state->recip);
    if (const char *proto = nvtable_find(state->attr, "log_protocol_name"))
        vstring_sprintf_append(line, " proto=%s", proto);
    if (const char *helo = nvtable_find(state->attr, "log_helo_name"))
        vstring_sprintf_append(line, " helo=<%s>", helo);
}

void cleanup_act_log(CLEANUP_STATE *state, const char *action, const char *context,
                     const char *text, const char *optional_text) {
    const char *origin = nvtable_find(state->attr, "log_message_origin");
    VSTRING *line = vstring_alloc(100);

    // At most 200 bytes of the matched text are logged, which bounds the line for long headers or
    // body lines.
    vstring_sprintf(line, "%s: %s: %s %.200s from %s;", state->queue_id, action, context, text,
                    origin ? origin : "unknown");
    cleanup_log_suffix(state, line);
    if (optional_text && *optional_text)
        vstring_sprintf_append(line, ": %s", optional_text);
    msg_info("%s", vstring_str(line));
    vstring_free(line);
}

const char *cleanup_act(CLEANUP_STATE *state, const char *context, const char *text,
                        const char *answer, const char *map_name) {
    check_action act(answer);

    if (act.is("REJECT")) {
        cleanup_act_reject(state, act.text, map_name);
        cleanup_act_log(state, "reject", context, text, act.text);
    } else if (act.is("WARN")) {
        cleanup_act_log(state, "warning", context, text, act.text);
    } else if (act.is("INFO")) {
        cleanup_act_log(state, "info", context, text, act.text);
    } else if (act.is("FILTER")) {
        // A faulty argument costs only a warning: the filter stays as it was and the line is kept.
        if (*act.text == 0) {
            msg_warn("missing FILTER command argument in %s map", map_name);
        } else if (strchr(act.text, ':') == nullptr) {
            msg_warn("bad FILTER command %s in %s -- need transport:destination", act.text,
                     map_name);
        } else {
            // The check flags stay set, so a later FILTER answer can still replace this one.
            replace_text(state->filter, act.text);
            cleanup_act_log(state, "filter", context, text, act.text);
        }
    } else if (act.is("DISCARD")) {
        // This flag makes CLEANUP_OUT_OK() false, which stops output. cleanup_flush() then clears
        // the status and removes the queue file, so the client sees success.
        state->flags |= CLEANUP_FLAG_DISCARD;
        state->flags &= ~CLEANUP_FLAG_CHECKS;
        cleanup_act_log(state, "discard", context, text, act.text);
    } else if (act.is("HOLD")) {
        // The first HOLD is logged; repeats, and a HOLD after DISCARD, change nothing and stay
        // silent.
        if ((state->flags & (CLEANUP_FLAG_HOLD | CLEANUP_FLAG_DISCARD)) == 0) {
            state->flags |= CLEANUP_FLAG_HOLD;
            cleanup_act_log(state, "hold", context, text, act.text);
        }
    } else if (act.is("PREPEND")) {
        if (*act.text == 0) {
            msg_warn("PREPEND action without text in %s map", map_name);
        } else if (!bad_header_text(context, "PREPEND", act.text, map_name)) {
            cleanup_act_log(state, "prepend", context, text, act.text);
            // The new line is written at once, while the matched line is only returned for the
            // caller to handle, so the order of the two depends on this immediate write.
            cleanup_out_string(state, REC_TYPE_NORM, act.text);
        }
    } else if (act.is("REPLACE")) {
        if (*act.text == 0) {
            msg_warn("REPLACE action without text in %s map", map_name);
        } else if (!bad_header_text(context, "REPLACE", act.text, map_name)) {
            cleanup_act_log(state, "replace", context, text, act.text);
            return act.text;
        }
    } else if (act.is("REDIRECT")) {
        // The test is for an "@" anywhere in the text, not for a well-formed address.
        if (strchr(act.text, '@') == nullptr) {
            msg_warn("bad REDIRECT target \"%s\" in %s map -- need user@domain", act.text,
                     map_name);
        } else {
            replace_text(state->redirect, act.text);
            // Unlike FILTER, this ends the checks, so no later table answer can override the
            // target.
            state->flags &= ~CLEANUP_FLAG_CHECKS;
            cleanup_act_log(state, "redirect", context, text, act.text);
        }
    } else if (act.is("IGNORE")) {
        // The drop leaves no log line, unlike the other actions that alter the message.
        return CLEANUP_ACT_DROP;
    } else if (!act.is("DUNNO") && !act.is("OK")) {
        msg_warn("unknown command in %s map: %s", map_name, answer);
    }
    // Reached by DUNNO, OK, unknown words and actions with faulty arguments too: a table mistake
    // never loses the line.
    return text;
}
