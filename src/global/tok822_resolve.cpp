// tok822_resolve.cpp - handing address tokens to the rewriting and
// resolving service.
#include "msg.h"
#include "resolve_clnt.h"
#include "rewrite_clnt.h"
#include "scoped.h"
#include "tok822.h"

// Sends the address in quoted header form and replaces its sub-list with a flat scan of the
// answer; the container itself stays and is returned.
TOK822 *tok822_rewrite(TOK822 *addr, const char *how) {
    if (addr->type != TOK822_T_ADDRESS)
        msg_panic("tok822_rewrite: non-address token type: %d", addr->type);
    vstring_ptr input(vstring_alloc(100));
    vstring_ptr result(vstring_alloc(100));

    tok822_externalize(input.get(), addr->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    if (msg_verbose)
        msg_info("tok822_rewrite: input: %s", vstring_str(input.get()));
    rewrite_clnt(how, vstring_str(input.get()), result.get());
    if (msg_verbose)
        msg_info("tok822_rewrite: result: %s", vstring_str(result.get()));
    // The old tokens can go because their text is already in input; pointers into the old sub-list
    // are invalid from here on. The scan sets both head and tail, to null when the answer holds no
    // tokens.
    tok822_free_tree(addr->head);
    addr->head = tok822_scan_limit(vstring_str(result.get()), &addr->tail, 0);
    return addr;
}

void tok822_resolve_from(const char *sender, TOK822 *addr, RESOLVE_REPLY *reply) {
    if (addr->type != TOK822_T_ADDRESS)
        msg_panic("tok822_resolve: non-address token type: %d", addr->type);
    vstring_ptr intern(vstring_alloc(100));

    // The resolver gets the unquoted form: "a b"@dom goes out as a b@dom.
    tok822_internalize(intern.get(), addr->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    resolve_clnt(RESOLVE_REGULAR, sender, vstring_str(intern.get()), reply);
    if (msg_verbose)
        msg_info("tok822_resolve: from=%s addr=%s -> chan=%s, host=%s, rcpt=%s", sender,
                 vstring_str(intern.get()), vstring_str(reply->transport),
                 vstring_str(reply->nexthop), vstring_str(reply->recipient));
}
