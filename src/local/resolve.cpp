// resolve.cpp - an address produced by an expansion, resolved again:
// delivered here when it resolves to this agent, else forwarded.
#include "local.h"
#include "mail_params.h"
#include "resolve_clnt.h"
#include "rewrite_clnt.h"
#include "scoped.h"
#include "tok822.h"

#include <cstring>
#include <string>

// Takes one parsed address through rewriting and resolving, then delivers it. deliver_resolve_addr
// parses plain text and hands on the first address it finds. A resolver failure is deferred and
// bad syntax bounced; otherwise the transport in the reply is compared with the agent's own relay
// name to choose local or indirect delivery. The state is passed by value, so the changed
// recipient does not reach the caller.
int deliver_resolve_tree(LOCAL_STATE state, USER_ATTR usr_attr, TOK822 *addr) {
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;
    vstring_ptr text(vstring_alloc(100));
    tok822_internalize(text.get(), addr->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    vstring_ptr rewritten(vstring_alloc(100));
    rewrite_clnt_internal("local", vstring_str(text.get()), rewritten.get());
    RESOLVE_REPLY reply;
    resolve_clnt_init(&reply);
    resolve_clnt_query_from("", vstring_str(rewritten.get()), &reply);
    int status;
    if (reply.flags & RESOLVE_FLAG_FAIL) {
        dsb_simple(attr.why, "4.3.0", "address resolver failure");
        status = local_defer(&state);
    } else if (reply.flags & RESOLVE_FLAG_ERROR) {
        dsb_simple(attr.why, "5.1.3", "bad recipient address syntax: %s",
                   vstring_str(reply.recipient));
        status = bounce_workaround(state);
    } else {
        std::string recipient(vstring_str(reply.recipient));
        // Puts the unmatched extension back before the last @. With delimiter + and extension ext,
        // user@host becomes user+ext@host; with no @ it is appended, giving user+ext. Just the
        // first delimiter character is used.
        if (attr.unmatched != nullptr) {
            size_t at = recipient.rfind('@');
            if (at == std::string::npos)
                at = recipient.size();
            recipient.insert(at, std::string(var_rcpt_delim, 1) + attr.unmatched);
        }
        // Points into the local string, so it is valid only inside this block; both deliveries
        // have returned by its end.
        attr.rcpt.address = recipient.c_str();
        if (strcmp(vstring_str(reply.transport), attr.relay) == 0)
            status = deliver_recipient(state, usr_attr);
        else
            status = deliver_indirect(state);
    }
    resolve_clnt_free(&reply);
    return status;
}

int deliver_resolve_addr(LOCAL_STATE state, USER_ATTR usr_attr, char *addr) {
    TOK822 *tree = tok822_parse_limit(addr, var_token_limit);
    int status = 0;
    // Clearing this keeps the extension from being added to the given address.
    state.msg_attr.unmatched = nullptr;
    for (TOK822 *tp = tree; tp != nullptr; tp = tp->next) {
        // Later addresses in the text are ignored, and text without an address returns 0 with
        // nothing delivered.
        if (tp->type == TOK822_T_ADDRESS) {
            status = deliver_resolve_tree(state, usr_attr, tp);
            break;
        }
    }
    tok822_free_tree(tree);
    return status;
}
