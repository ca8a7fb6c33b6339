// ingressd_mail - the mail transaction: address extraction and resets.
// MAIL, RCPT and DATA build on these.
#include "ingressd.h"
#include "ingressd_check.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "tok822.h"
#include "vstring.h"

#include <cstring>

int extract_addr(INGRESSD_STATE *state, INGRESSD_TOKEN *arg, int allow_empty_addr,
                 int strict_rfc821) {
    const char *myname = "extract_addr";
    TOK822 *tree;
    TOK822 *tp;
    TOK822 *addr = nullptr;
    int naddr = 0;
    int non_addr = 0;
    int err = 0;
    char *text;
    char *saved;
    ssize_t len;

    if (msg_verbose)
        msg_info("%s: input: %s", myname, arg->strval);
    // Strip the angle brackets and any source route.
    saved = text = mystrdup(arg->strval);
    len = (ssize_t)strlen(text);
    if (len >= 2 && text[0] == '<' && text[len - 1] == '>') {
        text[len - 1] = 0;
        text++;
    }
    if (*text == '@') {
        char *colon = strchr(text, ':');
        if (colon)
            text = colon + 1;
    }
    tree = tok822_parse_limit(text, 0);
    for (tp = tree; tp; tp = tp->next) {
        if (tp->type == TOK822_T_ADDRESS) {
            addr = tp;
            naddr++;
        } else if (tp->type != '<' && tp->type != '>') {
            non_addr++;
        }
    }
    if (naddr > 1 || (strict_rfc821 && (non_addr || *arg->strval != '<')))
        err = 1;
    if (addr && !err)
        tok822_internalize(state->addr_buf, addr->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    else
        vstring_strcpy(state->addr_buf, "");
    if (!err && ((*vstring_str(state->addr_buf) == 0 && !allow_empty_addr) ||
                 (strict_rfc821 && *vstring_str(state->addr_buf) == '@') ||
                 (!ingressd_stand_alone(state) &&
                  ingressd_check_addr(state, vstring_str(state->addr_buf)) != 0)))
        err = 1;
    if (err) {
        char *shown = mystrdup(arg->strval);
        msg_warn("Illegal address syntax from %s in %s command: %s", state->namaddr, state->where,
                 printable(shown, '?'));
        myfree(shown);
    }
    if (msg_verbose)
        msg_info("%s: in: %s, result: %s", myname, arg->strval, vstring_str(state->addr_buf));
    if (tree)
        tok822_free_tree(tree);
    myfree(saved);
    return err;
}

void mail_reset(INGRESSD_STATE *state) {
    state->msg_size = 0;
    state->act_size = 0;
    if (state->cleanup) {
        // An unfinished message: the stream is abandoned with its file.
        state->cleanup = nullptr;
    }
    if (state->queue_id) {
        myfree(state->queue_id);
        state->queue_id = nullptr;
    }
    state->err = 0;
    if (state->sender) {
        myfree(const_cast<char *>(state->sender));
        state->sender = nullptr;
    }
    if (state->verp_delims) {
        myfree(state->verp_delims);
        state->verp_delims = nullptr;
    }
    state->saved_flags = 0;
    state->discard = 0;
    VSTRING_RESET(state->instance);
    VSTRING_TERMINATE(state->instance);
}

void rcpt_reset(INGRESSD_STATE *state) {
    if (state->recipient) {
        myfree(state->recipient);
        state->recipient = nullptr;
    }
    state->rcpt_count = 0;
    state->rcpt_overshoot = 0;
}
