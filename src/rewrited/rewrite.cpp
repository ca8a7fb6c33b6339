// rewrite.cpp - putting an address into standard form: no source route,
// user@domain instead of bang paths and percent hacks, and completed with
// the context's origin and domain.
#include "attr.h"
#include "exact_reply.h"
#include "mail_proto.h"
#include "msg.h"
#include "rewrite_clnt.h"
#include "rewrited.h"
#include "vstring.h"

#include <cstring>

namespace {

// Reads one request from the stream, turns the address text into a token tree, edits that tree in
// place and sends its text form back. rewrite_proto picks the local or remote context by rule name
// and passes the tree to rewrite_tree, whose steps run in a fixed order because later ones work on
// what earlier ones leave. The three buffers are shared by all requests and overwritten each time,
// so rewrite_init must run before the first request.
VSTRING *rule;
VSTRING *address;
VSTRING *result;

// The parameter value behind a context member, or null when empty.
const char *context_value(char **value) {
    return value != nullptr && *value != nullptr && **value != 0 ? *value : nullptr;
}

// host!rest becomes rest@host: only the first "!" is converted.
void swap_bang(TOK822 *tree, TOK822 *bang) {
    // For host!user the tree first keeps host, then gains "@" and user in front, giving user@host.
    // Each prepend goes to the very front, so "@" must go in before the local part. a!b!c gives
    // b!c@a, and "host!" has no local part and gives @host.
    tok822_sub_keep_before(tree, bang);
    TOK822 *local = tok822_cut_after(bang);
    tok822_free(bang);
    tok822_sub_prepend(tree, tok822_alloc('@', nullptr));
    if (local)
        tok822_sub_prepend(tree, local);
}

// The text is scanned into separate tokens, so that the later search for "." sees the dots inside
// an appended domain.
void append_text(TOK822 *tree, int op, const char *text) {
    tok822_sub_append(tree, tok822_alloc(op, nullptr));
    if (TOK822 *tokens = tok822_scan_limit(text, nullptr, 0))
        tok822_sub_append(tree, tokens);
}

} // namespace

void rewrite_init(void) {
    rule = vstring_alloc(100);
    address = vstring_alloc(100);
    result = vstring_alloc(100);
}

void rewrite_tree(RWR_CONTEXT *context, TOK822 *tree) {
    if (tree->head == nullptr)
        msg_panic("rewrite_tree: empty tree");

    // The empty address stays empty; a lone "@" becomes it.
    if (tree->head == tree->tail) {
        if (tree->tail->type == TOK822_T_QUOTED && VSTRING_LEN(tree->tail->vstr) == 0)
            return;
        if (tree->tail->type == '@') {
            tok822_free_tree(tok822_sub_keep_before(tree, tree->tail));
            tok822_sub_append(tree, tok822_alloc(TOK822_T_QUOTED, ""));
            return;
        }
    }

    // @a,@b:user@c becomes user@c.
    TOK822 *colon;
    // A colon in last place is left alone: cutting through it would empty the tree, and the steps
    // below read its tail.
    if (tree->head->type == '@' && (colon = tok822_find_type(tree->head, ':')) != nullptr &&
        colon != tree->tail)
        tok822_free_tree(tok822_sub_keep_after(tree, colon));

    // At most one of these forms applies. With both switches on, a!b%c becomes b%c@a and keeps its
    // "%"; user%a%b becomes user%a@b, since the last "%" is taken.
    if (tok822_rfind_type(tree->tail, '@') == nullptr) {
        TOK822 *bang;
        TOK822 *percent;
        const char *origin = context_value(context->origin);
        if (var_swap_bangpath && (bang = tok822_find_type(tree->head, '!')) != nullptr)
            swap_bang(tree, bang);
        else if (var_percent_hack && (percent = tok822_rfind_type(tree->tail, '%')) != nullptr)
            percent->type = '@';
        else if (var_append_at_myorigin && origin != nullptr)
            append_text(tree, '@', origin);
    }

    // Complete a dotless domain, but leave forms ending in "@" alone.
    TOK822 *domain;
    const char *mydomain = context_value(context->domain);
    if (var_append_dot_mydomain && mydomain != nullptr &&
        (domain = tok822_rfind_type(tree->tail, '@')) != nullptr && domain != tree->tail &&
        tok822_find_type(domain, TOK822_T_LITERAL) == nullptr &&
        tok822_find_type(domain, '.') == nullptr)
        append_text(tree, '.', mydomain);

    // Drop a trailing dot after a domain, but not after "." or "@".
    if (tree->tail->type == '.' && tree->tail->prev != nullptr && tree->tail->prev->type != '.' &&
        tree->tail->prev->type != '@')
        tok822_free_tree(tok822_sub_keep_before(tree, tree->tail));
}

int rewrite_proto(VSTREAM *stream) {
    // Both attributes must arrive and the request must end there; otherwise -1 makes the caller
    // disconnect.
    if (attr_scan0(stream, EXACT_REPLY_FLAGS, RECV_ATTR_STR(MAIL_ATTR_RULE, rule),
                   RECV_ATTR_STR(MAIL_ATTR_ADDR, address), ATTR_TYPE_END) != 2 ||
        !exact_reply_ends(stream))
        return -1;

    RWR_CONTEXT *context;
    if (strcmp(vstring_str(rule), REWRITE_LOCAL) == 0) {
        context = &local_context;
    } else if (strcmp(vstring_str(rule), REWRITE_REMOTE) == 0) {
        context = &remote_context;
    } else {
        msg_warn("unknown context: %s", vstring_str(rule));
        return -1;
    }

    // An empty address is answered as empty without building a tree, as rewrite_tree panics on a
    // tree that has no tokens.
    if (VSTRING_LEN(address) == 0) {
        msg_info("rewrite_addr: null address");
        vstring_strcpy(result, vstring_str(address));
    } else {
        TOK822 *tree = tok822_scan_addr(vstring_str(address));
        rewrite_tree(context, tree);
        tok822_externalize(result, tree->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
        tok822_free_tree(tree);
    }
    if (msg_verbose)
        msg_info("`%s' `%s' -> `%s'", vstring_str(rule), vstring_str(address), vstring_str(result));

    // The flush pushes the reply out of the stream's buffer now, and lets a write error be
    // reported for this request.
    if (attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_FLAGS, 0),
                    SEND_ATTR_STR(MAIL_ATTR_ADDR, vstring_str(result)), ATTR_TYPE_END) != 0 ||
        vstream_fflush(stream) != 0) {
        msg_warn("write rewrite reply: %m");
        return -1;
    }
    return 0;
}
