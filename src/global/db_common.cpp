// db_common.cpp - query templates and domain restrictions.
#include "db_common.h"

#include "msg.h"
#include "mymalloc.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace {

DB_COMMON_CTX *ctx_of(void *ctx) {
    return static_cast<DB_COMMON_CTX *>(ctx);
}

// n for the label directive "%n" (1 to 9), else 0.
int label_index(char ch) {
    return ch >= '1' && ch <= '9' ? ch - '0' : 0;
}

const char *template_kind(int query) {
    return query ? "query" : "result";
}

// The parts of one lookup key that directives substitute.
struct key_parts {
    // The views point into the caller's key, so they are valid only as long as that text is.
    std::string_view whole;
    std::string_view user;
    std::string_view domain;
    // Stays false for "user" and also for "user@", whose domain is empty.
    bool has_domain = false;
    std::vector<std::string_view> labels; // of the domain, last label first
};

// Splits value; false when it lacks a part that the context needs.
bool split_key(const DB_COMMON_CTX *ctx, const char *value, key_parts *parts) {
    parts->whole = value;
    parts->user = value;
    // The last '@' divides the key: "a@b@dom" has the user "a@b" and the domain "dom". Without an
    // '@' the whole key counts as the user.
    if (const char *at = strrchr(value, '@')) {
        parts->user = std::string_view(value, static_cast<size_t>(at - value));
        parts->domain = at + 1;
        parts->has_domain = !parts->domain.empty();
    }
    if ((ctx->flags & DB_COMMON_KEY_DOMAIN) && !parts->has_domain)
        return false;
    // A key such as "@dom" has an empty user part, which a template with %u cannot use.
    if ((ctx->flags & DB_COMMON_KEY_USER) && *value == '@')
        return false;
    // Labels are cut off from the right until no dot is left: "a.mail.dom" gives "dom", "mail",
    // "a", so that %n is labels[n - 1].
    if (ctx->nparts > 0) {
        std::string_view rest = parts->domain;
        for (;;) {
            size_t dot = rest.rfind('.');
            if (dot == std::string_view::npos) {
                parts->labels.push_back(rest);
                break;
            }
            parts->labels.push_back(rest.substr(dot + 1));
            rest = rest.substr(0, dot);
        }
        if (static_cast<int>(parts->labels.size()) < ctx->nparts)
            return false;
        // Only the labels within the template's reach must be non-empty. With nparts 1, "dom."
        // fails because its last label is empty, while ".dom" passes.
        for (int i = 0; i < ctx->nparts; i++)
            if (parts->labels[static_cast<size_t>(i)].empty())
                return false;
    }
    return true;
}

void append_piece(DB_COMMON_CTX *ctx, std::string_view piece, VSTRING *result,
                  DB_QUOTE_FN quote_func) {
    // A view has no terminator of its own, so the piece is appended by its length.
    if (quote_func == nullptr) {
        vstring_strncat(result, piece.data(), static_cast<ssize_t>(piece.size()));
        return;
    }
    // The quote function takes text: give it a terminated copy.
    static VSTRING *copy;
    // One buffer serves all calls, so the text given to the quote function lasts only until the
    // next quoted piece.
    if (copy == nullptr)
        copy = vstring_alloc(100);
    vstring_strncpy(copy, piece.data(), static_cast<ssize_t>(piece.size()));
    quote_func(ctx->dict, vstring_str(copy), result);
}

} // namespace

// Records in the context what a template needs from a key. Returns 1 when the format has a
// directive that depends on the key, else 0. Calls with the same context add up, so several
// templates can share one: "%u" followed by "%3.%1" leaves both the user and domain flags set and
// nparts at 3. A key must then satisfy all of them.
int db_common_parse(DICT *dict, void **ctxp, const char *format, int query) {
    // The first call creates the context; db_common_free_ctx releases it.
    if (*ctxp == nullptr) {
        auto *fresh = static_cast<DB_COMMON_CTX *>(mymalloc(sizeof(DB_COMMON_CTX)));
        *fresh = DB_COMMON_CTX{.dict = dict, .domain = nullptr, .flags = 0, .nparts = 0};
        *ctxp = fresh;
    }
    DB_COMMON_CTX *ctx = ctx_of(*ctxp);
    int dynamic = 0;

    for (const char *cp = format; *cp; cp++) {
        if (*cp != '%')
            continue;
        // For a format that ends in a bare '%' this reads the terminator, which ends up in the
        // default case. The fatal error there keeps the loop from stepping past the end of the
        // text.
        switch (*++cp) {
        case '%':
            break;
        case 's':
        case 'S':
            dynamic = 1;
            break;
        case 'u':
        case 'U':
            ctx->flags |= DB_COMMON_KEY_USER | DB_COMMON_KEY_PARTIAL;
            dynamic = 1;
            break;
        case 'd':
        case 'D':
            ctx->flags |= DB_COMMON_KEY_DOMAIN | DB_COMMON_KEY_PARTIAL;
            dynamic = 1;
            break;
        default:
            if (int n = label_index(*cp)) {
                // The highest label number counts: "%3.%1" needs three labels, in whatever order
                // the directives come.
                if (ctx->nparts < n)
                    ctx->nparts = n;
                ctx->flags |= DB_COMMON_KEY_DOMAIN | DB_COMMON_KEY_PARTIAL;
                dynamic = 1;
                break;
            }
            msg_fatal("db_common_parse: %s: Invalid %s template: %s", dict->name,
                      template_kind(query), format);
        }
    }
    return dynamic;
}

// Needs the context that db_common_parse made. An empty setting leaves the domain list null, which
// db_common_check_domain takes as no restriction.
void db_common_parse_domain(CFG_PARSER *parser, void *ctxp) {
    DB_COMMON_CTX *ctx = ctx_of(ctxp);
    char *domains = cfg_get_str(parser, "domain", "", 0, 0);

    if (*domains) {
        // With MATCH_FLAG_ERROR_RETURN a failed table lookup is left in the list's error field,
        // where db_common_check_domain picks it up.
        ctx->domain = match_list_init(MATCH_FLAG_ERROR_RETURN, domains, 1, match_string);
        if (ctx->domain == nullptr)
            msg_fatal("%s: %s: domain match list creation using '%s' failed",
                      "db_common_parse_domain", parser->name, domains);
    }
    myfree(domains);
}

// Returns 1 when the key may be looked up, 0 when it is to be skipped, and the list's error code
// when the match itself failed. Once there is a list, keys without both a user and a domain are
// skipped: "user", "@example" and "user@" all give 0.
int db_common_check_domain(void *ctxp, const char *addr) {
    DB_COMMON_CTX *ctx = ctx_of(ctxp);

    if (ctx == nullptr || ctx->domain == nullptr)
        return 1;
    const char *at = strrchr(addr, '@');
    if (at == nullptr || at == addr || at[1] == 0)
        return 0;
    if (match_list_match(ctx->domain, at + 1))
        return 1;
    // A result of zero from the match means either no match or a failed lookup; the error field
    // tells them apart.
    return ctx->domain->error ? ctx->domain->error : 0;
}

int db_common_dict_partial(void *) {
    return 0;
}

// Appends the expansion to result and returns 1, or returns 0 when the key lacks a part that the
// context calls for. The format must have been parsed into this same context, because the checks
// on the key rely on its flags and nparts. A null value is refused silently, an empty one with a
// warning.
int db_common_expand(void *ctxp, const char *format, const char *value, const char *key,
                     VSTRING *result, DB_QUOTE_FN quote_func) {
    static const char myname[] = "db_common_expand";
    DB_COMMON_CTX *ctx = ctx_of(ctxp);

    if (ctx == nullptr)
        msg_panic("%s: null context", myname);
    if (key != nullptr)
        msg_panic("%s: result templates are not supported", myname);
    if (value == nullptr)
        return 0;
    if (*value == 0) {
        msg_warn("table \"%s:%s\": empty query string -- ignored", ctx->dict->type,
                 ctx->dict->name);
        return 0;
    }
    key_parts parts;
    // This comes before the first write to result, so a refused key adds neither a comma nor
    // partial text.
    if (!split_key(ctx, value, &parts))
        return 0;
    // Expansions collect in one result: "a" followed by "b" becomes "a,b". A caller that wants a
    // fresh text must reset the buffer first.
    if (VSTRING_LEN(result) > 0)
        VSTRING_ADDCH(result, ',');

    const char *name = ctx->dict->name;
    for (const char *cp = format; *cp; cp++) {
        if (*cp != '%') {
            VSTRING_ADDCH(result, *cp);
            continue;
        }
        switch (*++cp) {
        case '%':
            VSTRING_ADDCH(result, '%');
            break;
        case 's':
        case 'S':
            append_piece(ctx, parts.whole, result, quote_func);
            break;
        case 'u':
        case 'U':
            append_piece(ctx, parts.user, result, quote_func);
            break;
        case 'd':
        case 'D':
            // Catches a format that was not parsed into this context. With the flag set, split_key
            // has already turned away keys without a domain.
            if ((ctx->flags & DB_COMMON_KEY_DOMAIN) == 0)
                msg_panic("%s: %s: %s: bad query/result template context", myname, name, format);
            if (!parts.has_domain)
                msg_panic("%s: %s: %s: expanding domain-less key or value", myname, name, format);
            append_piece(ctx, parts.domain, result, quote_func);
            break;
        default:
            if (int n = label_index(*cp)) {
                if ((ctx->flags & DB_COMMON_KEY_DOMAIN) == 0 || ctx->nparts < n)
                    msg_panic("%s: %s: %s: bad query/result template context", myname, name,
                              format);
                if (parts.labels.size() < static_cast<size_t>(n))
                    msg_panic("%s: %s: %s: key has too few domain labels", myname, name, format);
                append_piece(ctx, parts.labels[static_cast<size_t>(n - 1)], result, quote_func);
                break;
            }
            msg_fatal("%s: %s: invalid %s template '%s'", myname, name, "query", format);
        }
    }
    // VSTRING_ADDCH does not terminate the text, so this is needed before result is read as a C
    // string.
    VSTRING_TERMINATE(result);
    return 1;
}

// The context must not be null, but it may lack a domain list. The dictionary it points to is not
// closed here.
void db_common_free_ctx(void *ctxp) {
    DB_COMMON_CTX *ctx = ctx_of(ctxp);

    if (ctx->domain)
        match_list_free(ctx->domain);
    myfree(ctx);
}
