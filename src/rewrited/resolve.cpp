// resolve.cpp - deciding where a recipient goes: the address class, the
// transport, the next hop and the final recipient address.
#include "attr.h"
#include "dict.h"
#include "exact_reply.h"
#include "mail_addr_find.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "maps.h"
#include "match_list.h"
#include "match_parent_style.h"
#include "msg.h"
#include "quote_822_local.h"
#include "rcpt_buf.h"
#include "resolve_clnt.h"
#include "resolve_local.h"
#include "rewrite_clnt.h"
#include "rewrited.h"
#include "transport.h"
#include "valid_hostname.h"
#include "valid_mailhost_addr.h"
#include "vstring.h"

#include <cstring>
#include <strings.h>

namespace {

// Turns a sender and recipient address into a transport, a next hop, a final recipient and flags.
// resolve_proto reads the request, resolve_addr runs the steps, and the reply is sent from the
// same static buffers, so one request must be finished before the next begins. The steps build on
// each other: strip_local_domains settles whether the address is local, choose_route picks the
// class from that and from the domain lists, and apply_overrides has the last word. Table errors
// end the work with RESOLVE_FLAG_FAIL in the reply. resolve_init has to run first.
constexpr const char *myname = "resolve_addr";
constexpr const char *error_transport = "error";

// sender and query hold the request; channel, nexthop and nextrcpt hold the answer. addr_buf and
// quote_buf are scratch space that strip_local_domains overwrites in every round.
VSTRING *sender;
VSTRING *query;
VSTRING *channel;
VSTRING *nexthop;
VSTRING *nextrcpt;
VSTRING *addr_buf;
VSTRING *quote_buf;

MATCH_LIST *virt_alias_doms;
MATCH_LIST *virt_mailbox_doms;
MATCH_LIST *relay_domains;
MAPS *relocated_maps;

// A null list, from an empty parameter, matches nothing. A failed lookup also comes back as false,
// so a miss has to be followed by list_failed before it is believed.
bool list_match(MATCH_LIST *list, const char *domain) {
    return list != nullptr && match_list_match(list, domain) != 0;
}

// After a miss: whether the list's lookup failed.
bool list_failed(MATCH_LIST *list) {
    return list != nullptr && list->error != 0;
}

void warn_both(const char *domain, const char *name1, const char *name2) {
    msg_warn("do not list domain %s in BOTH %s and %s", domain, name1, name2);
}

// Replaces the sub-list of tree with the tokens of text.
void replace_tokens(TOK822 *tree, const char *text) {
    // The old tokens are freed before text is scanned, so text must not point into them.
    if (tree->head)
        tok822_free_tree(tree->head);
    tree->head = tree->tail = nullptr;
    if (TOK822 *tokens = tok822_scan_limit(text, nullptr, 0))
        tok822_sub_append(tree, tokens);
}

// A quoted local part that holds routing ("a@b"@local, "a%b"): the
// routing character, or null.
char *dequote_operator(TOK822 *tree) {
    // Only a local part that is one single quoted token qualifies. The returned pointer lies
    // inside that token's text, so the caller can change the character in place.
    if (!var_resolve_dequoted || tree->head == nullptr || tree->head != tree->tail ||
        tree->head->type != TOK822_T_QUOTED)
        return nullptr;
    char *text = vstring_str(tree->head->vstr);
    char *oper;
    if ((oper = strrchr(text, '@')) != nullptr ||
        (var_percent_hack && (oper = strrchr(text, '%')) != nullptr) ||
        (var_swap_bangpath && (oper = strrchr(text, '!')) != nullptr))
        return oper;
    return nullptr;
}

// The local part holds no more routing.
bool plain_local_part(TOK822 *tree) {
    return tok822_find_type(tree->head, '@') == nullptr &&
           (!var_swap_bangpath || tok822_find_type(tree->head, '!') == nullptr) &&
           (!var_percent_hack || tok822_find_type(tree->head, '%') == nullptr);
}

// failed stands for a lookup error as well as for an address that did not settle within the loop
// limit.
enum class strip_result { local, remote, failed };

// Part 1 of resolving: strips local domains and routing until a plain
// local part (the address is then local) or a remote domain is left.
strip_result strip_local_domains(TOK822 *tree, const char *addr) {
    // The domain stripped last, led by its "@" token. This function owns it until it is appended
    // to the tree again.
    TOK822 *saved_domain = nullptr;
    long loop_max = static_cast<long>(strlen(addr)) + 100;
    long loop_count;
    strip_result result = strip_result::remote;

    for (loop_count = 0; loop_count < loop_max; loop_count++) {
        // Drops one trailing dot, as in "user@host.". "user@host.." and "user@." are left as they
        // are, to be rejected by the later domain check.
        if (tree->tail && tree->tail->type == '.' && tok822_rfind_type(tree->tail, '@') &&
            tree->tail->prev->type != '@' && tree->tail->prev->type != '.')
            tok822_free(tok822_sub_keep_before(tree, tree->tail));

        if (var_resolve_nulldom && tree->tail && tree->tail->type == '@')
            tok822_free(tok822_sub_keep_before(tree, tree->tail));

        if (TOK822 *domain = tok822_rfind_type(tree->tail, '@')) {
            // An "@" with nothing behind it is treated like a local domain and stripped without a
            // lookup.
            if (domain->next) {
                tok822_internalize(addr_buf, domain->next, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
                int status = resolve_local(vstring_str(addr_buf));
                // A remote domain stays in the tree, so the address leaves the loop complete with
                // its "@".
                if (status == 0)
                    break;
                if (status < 0) {
                    result = strip_result::failed;
                    break;
                }
            }
            // Cuts the tree in front of the "@", which leaves domain as the head of a separate
            // list. For "a%b@here" with here local, the tree is now a%b and @here is kept aside.
            tok822_sub_keep_before(tree, domain);
            if (saved_domain)
                tok822_free_tree(saved_domain);
            saved_domain = domain;
        }

        if (plain_local_part(tree)) {
            // Routing inside quotes is made visible: for "a@b"@here the quoted token becomes plain
            // text, is scanned again as a, @ and b, and the next round looks at b as a domain. A
            // "%" is first turned into "@" in the token itself, so that it takes the same path.
            if (char *oper = dequote_operator(tree)) {
                if (*oper == '%')
                    *oper = '@';
                tok822_internalize(addr_buf, tree->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
                // With "@" the new local part may need quotes of its own. A bang path is left
                // unquoted so that the scan sees its "!".
                if (*oper == '@') {
                    quote_822_local_flags(quote_buf, vstring_str(addr_buf), QUOTE_OPT_8BIT);
                    vstring_strcpy(addr_buf, vstring_str(quote_buf));
                }
                // oper points into the tokens freed here and must not be read after this call.
                replace_tokens(tree, vstring_str(addr_buf));
                rewrite_tree(&local_context, tree);
                continue;
            }
            // An empty quoted local part counts as no local part, so ""@here and @here both end up
            // with var_empty_addr in front of the domain.
            if (tree->head && tree->head == tree->tail && tree->head->type == TOK822_T_QUOTED &&
                VSTRING_LEN(tree->head->vstr) == 0)
                replace_tokens(tree, "");
            if (tree->head == nullptr)
                replace_tokens(tree, var_empty_addr);
            result = strip_result::local;
            break;
        }
        // Routing characters are left. Rewriting in the local context brings them into domain
        // form, and the next round examines the result.
        rewrite_tree(&local_context, tree);
    }

    // Every break leaves the count below the limit, so reaching it means that the rounds ran out.
    if (loop_count >= loop_max) {
        msg_warn("%s: <%s>: giving up after %ld iterations", myname, addr, loop_count);
        result = strip_result::failed;
    }
    // A local address gets back the domain stripped last, or "@" and this host's name when it had
    // none. Both results therefore carry an "@", which resolve_addr insists on.
    if (result == strip_result::local) {
        if (saved_domain) {
            tok822_sub_append(tree, saved_domain);
            // The tree owns these tokens now; without the reset they would be freed a second time
            // below.
            saved_domain = nullptr;
        } else {
            tok822_sub_append(tree, tok822_alloc('@', nullptr));
            if (TOK822 *host = tok822_scan_limit(var_myhostname, nullptr, 0))
                tok822_sub_append(tree, host);
        }
    }
    if (saved_domain)
        tok822_free_tree(saved_domain);
    return result;
}

// A sender-dependent table result: the value, "DUNNO" for an empty one,
// or null (OUT: *failed on a table error).
const char *sender_lookup(MAPS *maps, const char *maps_name, const char *sender_addr,
                          const char *null_key, bool *failed) {
    // The null sender has no text to look up, so a configured key takes its place.
    const char *key = *sender_addr ? sender_addr : null_key;
    const char *result = mail_addr_find(maps, key, nullptr);
    *failed = false;
    if (result != nullptr && *result == 0) {
        msg_warn("%s: ignoring null lookup result for %s", maps_name, key);
        result = "DUNNO";
    } else if (result == nullptr && maps->error != 0) {
        msg_warn("%s lookup failure", maps_name);
        *failed = true;
    }
    return result;
}

// Transport and next hop of the classes relay and default: 0, or -1
// after a table error.
int choose_default_route(RES_CONTEXT *rp, const char *sender_addr, const char *rcpt_domain,
                         const char **blame, int *flags) {
    bool failed;
    // The relay class arrives with its transport already chosen and skips this block; only its
    // next hop is still open.
    if (*flags & RESOLVE_CLASS_DEFAULT) {
        const char *result = nullptr;
        if (rp->snd_def_xp_info) {
            result = sender_lookup(rp->snd_def_xp_info, rp->snd_def_xp_maps_name, sender_addr,
                                   var_null_def_xport_maps_key, &failed);
            if (failed)
                return -1;
        }
        if (result != nullptr && strcasecmp(result, "DUNNO") != 0) {
            vstring_strcpy(channel, result);
            *blame = rp->snd_def_xp_maps_name;
        } else {
            vstring_strcpy(channel, *rp->def_transport);
            *blame = rp->def_transport_name;
        }
    }

    // "DUNNO" means something different here than for the transport above: it selects the
    // recipient's domain and bypasses relayhost. Only when there is no table or no entry does
    // relayhost apply, and an empty relayhost again leaves the domain.
    const char *hop = nullptr;
    if (rp->snd_relay_info) {
        hop = sender_lookup(rp->snd_relay_info, rp->snd_relay_maps_name, sender_addr,
                            var_null_relay_maps_key, &failed);
        if (failed)
            return -1;
    }
    if (hop != nullptr)
        vstring_strcpy(nexthop, strcasecmp(hop, "DUNNO") == 0 ? rcpt_domain : hop);
    else if (**rp->relayhost != 0)
        vstring_strcpy(nexthop, *rp->relayhost);
    else
        vstring_strcpy(nexthop, rcpt_domain);
    return 0;
}

// Part 3: class, transport and next hop. 0, or -1 after a table error.
int choose_route(RES_CONTEXT *rp, const char *sender_addr, const char *rcpt_domain, bool local,
                 const char **blame, int *flags) {
    // The local class wins over every list; the matches below serve only the warnings and do not
    // affect the route.
    if (local) {
        if (var_helpful_warnings) {
            if (list_match(virt_alias_doms, rcpt_domain))
                warn_both(rcpt_domain, VAR_MYDEST, VAR_VIRT_ALIAS_DOMS);
            if (list_match(virt_mailbox_doms, rcpt_domain))
                warn_both(rcpt_domain, VAR_MYDEST, VAR_VIRT_MAILBOX_DOMS);
        }
        vstring_strcpy(channel, *rp->local_transport);
        vstring_strcpy(nexthop, rcpt_domain);
        *blame = rp->local_transport_name;
        *flags |= RESOLVE_CLASS_LOCAL;
        return 0;
    }
    if (list_match(virt_alias_doms, rcpt_domain)) {
        if (var_helpful_warnings) {
            if (list_match(virt_mailbox_doms, rcpt_domain))
                warn_both(rcpt_domain, VAR_VIRT_ALIAS_DOMS, VAR_VIRT_MAILBOX_DOMS);
            if (list_match(relay_domains, rcpt_domain))
                warn_both(rcpt_domain, VAR_VIRT_ALIAS_DOMS, VAR_RELAY_DOMAINS);
        }
        // The status code makes the error agent bounce with 5.1.1.
        vstring_strcpy(channel, error_transport);
        vstring_sprintf(nexthop, "5.1.1 User unknown%s",
                        var_show_unk_rcpt_table ? " in virtual alias table" : "");
        *blame = VAR_VIRT_ALIAS_DOMS;
        *flags |= RESOLVE_CLASS_ALIAS;
        return 0;
    }
    // A failed lookup has to stop the search here. Going on would put the domain into a later
    // class for as long as the table is down.
    if (list_failed(virt_alias_doms)) {
        msg_warn("%s lookup failure", VAR_VIRT_ALIAS_DOMS);
        return -1;
    }
    if (list_match(virt_mailbox_doms, rcpt_domain)) {
        if (var_helpful_warnings && list_match(relay_domains, rcpt_domain))
            warn_both(rcpt_domain, VAR_VIRT_MAILBOX_DOMS, VAR_RELAY_DOMAINS);
        vstring_strcpy(channel, *rp->virt_transport);
        vstring_strcpy(nexthop, rcpt_domain);
        *blame = rp->virt_transport_name;
        *flags |= RESOLVE_CLASS_VIRTUAL;
        return 0;
    }
    if (list_failed(virt_mailbox_doms)) {
        msg_warn("%s lookup failure", VAR_VIRT_MAILBOX_DOMS);
        return -1;
    }
    if (list_match(relay_domains, rcpt_domain)) {
        vstring_strcpy(channel, *rp->relay_transport);
        *blame = rp->relay_transport_name;
        *flags |= RESOLVE_CLASS_RELAY;
    } else if (list_failed(relay_domains)) {
        msg_warn("%s lookup failure", VAR_RELAY_DOMAINS);
        return -1;
    } else {
        *flags |= RESOLVE_CLASS_DEFAULT;
    }
    // Reached by the relay and default classes; the other classes have returned with their next
    // hop set.
    return choose_default_route(rp, sender_addr, rcpt_domain, blame, flags);
}

// Part 4: transport:nexthop, the transport table, relocation. 0, or -1.
int apply_overrides(RES_CONTEXT *rp, const char *rcpt_domain, const char *blame, int *flags) {
    // Splits at the first colon: "x:host:25" gives channel x and next hop host:25, while "x:"
    // keeps the next hop chosen earlier. The next hop is copied out before the channel is cut.
    if (const char *colon = strchr(vstring_str(channel), ':')) {
        if (colon[1] != 0)
            vstring_strcpy(nexthop, colon + 1);
        vstring_truncate(channel, colon - vstring_str(channel));
        VSTRING_TERMINATE(channel);
    }
    // A value such as ":host" leaves no channel. blame names the parameter it came from, for the
    // warning.
    if (VSTRING_LEN(channel) == 0) {
        msg_warn("file %s/%s: parameter %s: null transport is not allowed", var_config_dir,
                 "main.cf", blame);
        return -1;
    }
    if (VSTRING_LEN(nexthop) == 0)
        msg_panic("%s: null nexthop", myname);

    // Alias domains skip the table, so their error route stays in place. A result of 0 is a plain
    // miss unless the table's error is set as well.
    if ((*flags & RESOLVE_CLASS_ALIAS) == 0 && rp->transport_info &&
        transport_lookup(rp->transport_info, vstring_str(nextrcpt), rcpt_domain, channel,
                         nexthop) == 0 &&
        rp->transport_info->transport_path->error != 0) {
        msg_warn("%s lookup failure", rp->transport_maps_name);
        return -1;
    }

    // Looked up last and for all classes, so a relocated recipient replaces even a route from the
    // transport table or the unknown-user error of an alias domain.
    if (relocated_maps != nullptr) {
        if (const char *newloc = mail_addr_find(relocated_maps, vstring_str(nextrcpt), nullptr)) {
            vstring_strcpy(channel, error_transport);
            vstring_sprintf(nexthop, "5.1.6 User has moved to %s", newloc);
        } else if (relocated_maps->error != 0) {
            msg_warn("%s lookup failure", VAR_RELOCATED_MAPS);
            return -1;
        }
    }
    return 0;
}

void resolve_addr(RES_CONTEXT *rp, const char *sender_addr, const char *addr, int *flags) {
    *flags = 0;
    // These texts are what the reply carries when an early return leaves a field unset, as after a
    // failed lookup or a malformed domain.
    vstring_strcpy(channel, "CHANNEL NOT UPDATED");
    vstring_strcpy(nexthop, "NEXTHOP NOT UPDATED");
    vstring_strcpy(nextrcpt, "NEXTRCPT NOT UPDATED");

    // The address arrives without quotes. They are added before the scan, so that special
    // characters in the local part are not read as address syntax.
    quote_822_local_flags(addr_buf, addr, QUOTE_OPT_8BIT);
    TOK822 *tree = tok822_scan_addr(vstring_str(addr_buf));
    strip_result stripped = strip_local_domains(tree, addr);
    if (stripped != strip_result::failed)
        tok822_internalize(nextrcpt, tree->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    tok822_free_tree(tree);
    if (stripped == strip_result::failed) {
        *flags |= RESOLVE_FLAG_FAIL;
        return;
    }
    bool local = stripped == strip_result::local;

    // Part 2: the domain must be a host name or an address literal.
    const char *ratsign = strrchr(vstring_str(nextrcpt), '@');
    if (ratsign == nullptr)
        msg_panic("%s: no @ in recipient address: %s", myname, vstring_str(nextrcpt));
    const char *rcpt_domain = ratsign + 1;
    if (*rcpt_domain == '[') {
        if (!valid_mailhost_literal(rcpt_domain, 0))
            *flags |= RESOLVE_FLAG_ERROR;
    } else if (!valid_hostname(rcpt_domain, 0)) {
        if (var_resolve_num_dom && valid_hostaddr(rcpt_domain, 0)) {
            ssize_t offset = rcpt_domain - vstring_str(nextrcpt);
            vstring_insert(nextrcpt, offset, "[", 1);
            vstring_strcat(nextrcpt, "]");
            rcpt_domain = vstring_str(nextrcpt) + offset;
            // The bracketed form is a different name from the one asked about before and may be
            // local, so the question is put again.
            int status = resolve_local(rcpt_domain);
            if (status < 0) {
                *flags |= RESOLVE_FLAG_FAIL;
                return;
            }
            if (status > 0)
                local = true;
        } else {
            *flags |= RESOLVE_FLAG_ERROR;
        }
    }
    // A malformed domain is reported with the default class but without a transport or next hop;
    // the caller must look at the error flag first.
    if (*flags & RESOLVE_FLAG_ERROR) {
        *flags |= RESOLVE_CLASS_DEFAULT;
        return;
    }
    const char *rcpt = vstring_str(nextrcpt);
    // Tells whether a routing character comes before the last "@". In "user@host" the first such
    // character is at 4 and the domain starts at 5, so nothing is set; in "a%b@host" it is at 1
    // and the domain starts at 4, so the flag is set.
    if (rcpt + strcspn(rcpt, "@!%") + 1 < rcpt_domain)
        *flags |= RESOLVE_FLAG_ROUTED;

    const char *blame = nullptr;
    // The order matters: apply_overrides works on the channel and next hop that choose_route fills
    // in, and is skipped when that fails.
    if (choose_route(rp, sender_addr, rcpt_domain, local, &blame, flags) < 0 ||
        apply_overrides(rp, rcpt_domain, blame, flags) < 0) {
        *flags |= RESOLVE_FLAG_FAIL;
        return;
    }
    // The route found stays in the reply; only the flag marks a recipient that starts with "-".
    if (!var_allow_min_user && *rcpt == '-')
        *flags |= RESOLVE_FLAG_ERROR;
}

// The error-return flag makes a failed lookup show up in list->error, which list_failed relies on.
// An empty parameter gives null, which list_match takes as a list without entries.
MATCH_LIST *domain_list(int flags, const char *value, MATCH_OPERATOR_FN match_fn) {
    return *value ? match_list_init(flags | MATCH_FLAG_ERROR_RETURN, value, 1, match_fn) : nullptr;
}

} // namespace

void resolve_init(void) {
    sender = vstring_alloc(100);
    query = vstring_alloc(100);
    channel = vstring_alloc(100);
    nexthop = vstring_alloc(100);
    nextrcpt = vstring_alloc(100);
    addr_buf = vstring_alloc(100);
    quote_buf = vstring_alloc(100);

    virt_alias_doms = domain_list(MATCH_FLAG_NONE, var_virt_alias_doms, match_string);
    virt_mailbox_doms = domain_list(MATCH_FLAG_NONE, var_virt_mailbox_doms, match_string);
    relay_domains =
        domain_list(match_parent_style(VAR_RELAY_DOMAINS), var_relay_domains, match_hostname);
    // With an empty parameter the pointer stays null, and apply_overrides leaves the step out.
    if (*var_relocated_maps)
        relocated_maps = maps_create(VAR_RELOCATED_MAPS, var_relocated_maps,
                                     DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX);
}

int resolve_proto(RES_CONTEXT *context, VSTREAM *stream) {
    int flags;

    // Both attributes must be present and nothing may follow them; otherwise the request gets no
    // reply and -1 goes back to the caller.
    if (attr_scan0(stream, EXACT_REPLY_FLAGS, RECV_ATTR_STR(MAIL_ATTR_SENDER, sender),
                   RECV_ATTR_STR(MAIL_ATTR_ADDR, query), ATTR_TYPE_END) != 2 ||
        !exact_reply_ends(stream))
        return -1;

    // A failed resolution is still an answer: it travels in flags, and the function returns 0 once
    // the reply is written.
    resolve_addr(context, vstring_str(sender), vstring_str(query), &flags);
    if (msg_verbose)
        msg_info("`%s' `%s' -> `%s' `%s' `%s' flags=0x%x", vstring_str(sender), vstring_str(query),
                 vstring_str(channel), vstring_str(nexthop), vstring_str(nextrcpt), flags);

    // MAIL_ATTR_FLAGS is sent twice, first as a constant 0 and last with the result, so the two
    // are told apart by their position and the order must stay.
    if (attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_FLAGS, 0),
                    SEND_ATTR_STR(MAIL_ATTR_TRANSPORT, vstring_str(channel)),
                    SEND_ATTR_STR(MAIL_ATTR_NEXTHOP, vstring_str(nexthop)),
                    SEND_ATTR_STR(MAIL_ATTR_RECIP, vstring_str(nextrcpt)),
                    SEND_ATTR_INT(MAIL_ATTR_FLAGS, flags), ATTR_TYPE_END) != 0 ||
        vstream_fflush(stream) != 0) {
        msg_warn("write resolver reply: %m");
        return -1;
    }
    return 0;
}
