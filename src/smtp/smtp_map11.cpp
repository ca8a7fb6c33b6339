// smtp_map11 - generic mapping of one address on output: one lookup, the
// first result wins. The internal and token-tree forms are converted to
// the external (header) form and back.
#include "mail_addr_map.h"
#include "msg.h"
#include "quote_822_local.h"
#include "quote_flags.h"
#include "scoped.h"
#include "smtp_content.h"

int smtp_map11_external(VSTRING *addr, MAPS *maps, int propagate) {
    ARGV *found = mail_addr_map(maps, vstring_str(addr), propagate);
    if (found == nullptr) {
        // Delivering with an address left unmapped by a failed table would
        // send it under the wrong name: stop, and the request is retried.
        if (maps->error != 0)
            msg_fatal("%s map lookup problem for %s", maps->title, vstring_str(addr));
        if (msg_verbose)
            msg_info("%s: %s not found", __func__, vstring_str(addr));
        return 0;
    }
    if (found->argc > 1)
        msg_warn("multi-valued %s result for %s", maps->title, vstring_str(addr));
    if (msg_verbose)
        msg_info("%s: %s -> %s", __func__, vstring_str(addr), found->argv[0]);
    vstring_strcpy(addr, found->argv[0]);
    argv_free(found);
    return 1;
}

int smtp_map11_internal(VSTRING *addr, MAPS *maps, int propagate) {
    vstring_ptr external(vstring_alloc(100));
    quote_822_local_flags(external.get(), vstring_str(addr), QUOTE_OPT_8BIT);
    int changed = smtp_map11_external(external.get(), maps, propagate);
    unquote_822_local(addr, vstring_str(external.get()));
    return changed;
}

int smtp_map11_tree(TOK822 *addr, MAPS *maps, int propagate) {
    vstring_ptr external(vstring_alloc(100));
    tok822_externalize(external.get(), addr->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    int changed = smtp_map11_external(external.get(), maps, propagate);
    if (addr->head)
        tok822_free_tree(addr->head);
    addr->head = addr->tail = nullptr;
    if (TOK822 *tokens = tok822_scan_limit(vstring_str(external.get()), nullptr, 0))
        tok822_sub_append(addr, tokens);
    return changed;
}
