// tok822_parse.cpp - scanning address text into tokens, grouping tokens
// into addresses, and writing token lists back as text.
//
// Headers come from outside and may be huge: scanning, grouping and
// writing visit each token a bounded number of times, so the cost stays
// linear in the size of the text.
#include "msg.h"
#include "quote_822_local.h"
#include "quote_local_private.h"
#include "scoped.h"
#include "stringops.h"
#include "tok822.h"

#include <cstring>

namespace {

// The operator set. Of these, "(", the backslash, the double quote and
// "[" open a comment, an atom, a quoted string and a domain literal.
constexpr const char *tok822_ops = "|%!()<>@,;:\\\".[]";

bool is_op(int ch) {
    return ch != 0 && strchr(tok822_ops, ch) != nullptr;
}

bool is_white(int ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

bool is_word(const TOK822 *tp) {
    return tp->type == TOK822_T_ATOM || tp->type == TOK822_T_QUOTED ||
           tp->type == TOK822_T_COMMENT || tp->type == TOK822_T_LITERAL ||
           tp->type == TOK822_T_ADDRESS;
}

// A comment, verbatim with its parentheses; nesting counts, escaped
// characters do not. Returns the position after it.
const char *scan_comment(const char *cp, VSTRING *vp) {
    int level = 0;

    while (*cp) {
        int ch = *cp++;

        VSTRING_ADDCH(vp, ch);
        if (ch == '\\') {
            if (*cp == 0)
                break;
            VSTRING_ADDCH(vp, *cp++);
        } else if (ch == '(') {
            level++;
        } else if (ch == ')' && --level == 0) {
            break;
        }
    }
    VSTRING_TERMINATE(vp);
    return cp;
}

// Appends the character at cp (the one after it, when cp is a
// backslash), white space as one space; returns the position after it.
// A backslash at the very end is dropped.
const char *take_char(const char *cp, VSTRING *vp) {
    if (*cp == '\\' && *++cp == 0)
        return cp;
    VSTRING_ADDCH(vp, is_white(*cp) ? ' ' : *cp);
    return cp + 1;
}

// Quoted-string or literal content up to stop, which is consumed;
// escapes removed and every white-space byte stored as one space.
const char *scan_text(const char *cp, int stop, VSTRING *vp) {
    while (*cp && *cp != stop)
        cp = take_char(cp, vp);
    VSTRING_TERMINATE(vp);
    return *cp ? cp + 1 : cp;
}

// An atom up to white space, an operator or the end, escapes removed.
const char *scan_atom(const char *cp, VSTRING *vp) {
    while (*cp && !is_white(*cp) && (*cp == '\\' || !is_op(*cp)))
        cp = take_char(cp, vp);
    VSTRING_TERMINATE(vp);
    return cp;
}

// An atom that holds text that would not survive unquoted output.
bool atom_needs_quotes(const VSTRING *vp) {
    for (const char *cp = vstring_str(vp); *cp; cp++) {
        unsigned char ch = static_cast<unsigned char>(*cp);

        if (ch == ' ' || ch < ' ' || ch == 127 || is_op(ch))
            return true;
    }
    return false;
}

// Moves the tokens strictly between left and right into a new address
// container placed there, with a new comma before it when sep is set.
// Returns the comma, or the container, or null when there was nothing.
TOK822 *group_between(TOK822 *left, TOK822 *right, bool sep) {
    if (left == right || left->next == right)
        return nullptr;
    TOK822 *first = left->next;
    TOK822 *last = right->prev;

    left->next = right;
    right->prev = left;
    first->prev = nullptr;
    last->next = nullptr;
    TOK822 *addr = tok822_alloc(TOK822_T_ADDRESS, nullptr);
    tok822_sub_append(addr, first);
    tok822_append(left, addr);
    if (!sep)
        return addr;
    TOK822 *comma = tok822_alloc(',', nullptr);
    tok822_append(left, comma);
    return comma;
}

// Moves comment tp to stand directly before right.
void move_before(TOK822 *tp, TOK822 *right) {
    if (tp->next != right) {
        tok822_unlink(tp);
        tok822_prepend(right, tp);
    }
}

bool ends_display_name(int type) {
    return type == 0 || type == '>' || type == ';' || type == ',' || type == ':';
}

// Groups the scanned list that lies between the end markers start and end,
// from right to left.
void group_tokens(TOK822 *start, TOK822 *end) {
    TOK822 *right = end;
    bool expect_word = true;
    bool in_group = false;
    TOK822 *tp = end->prev;

    while (tp != start) {
        TOK822 *prev = tp->prev;

        switch (tp->type) {
        case TOK822_T_COMMENT:
            move_before(tp, right);
            right = tp;
            break;
        case ';':
            group_between(tp, right, true);
            right = tp;
            expect_word = true;
            in_group = true;
            break;
        case ':':
            if (!in_group) {
                expect_word = true;
                break;
            }
            tp->type = TOK822_T_GROUP;
            group_between(tp, right, false);
            for (prev = tp->prev; prev != start && prev->type != ','; prev = prev->prev)
                /* skip the group's display name */;
            right = prev;
            break;
        case '>': {
            group_between(tp, right, true);
            right = tp;
            TOK822 *lt = tp->prev;
            while (lt != start && lt->type != '<') {
                TOK822 *before = lt->prev;
                if (lt->type == TOK822_T_COMMENT) {
                    move_before(lt, right);
                    right = lt;
                }
                lt = before;
            }
            group_between(lt, right, false);
            prev = lt;
            if (prev != start)
                for (prev = prev->prev; !ends_display_name(prev->type); prev = prev->prev)
                    /* skip the display name */;
            right = prev;
            expect_word = true;
            break;
        }
        case TOK822_T_ATOM:
        case TOK822_T_QUOTED:
        case TOK822_T_LITERAL:
            if (!expect_word) {
                if (TOK822 *comma = group_between(tp, right, true))
                    right = comma;
            }
            expect_word = false;
            break;
        case ',':
            group_between(tp, right, false);
            right = tp;
            expect_word = true;
            break;
        default:
            expect_word = true;
            break;
        }
        tp = prev;
    }
    group_between(start, right, false);
}

// Whether a space follows tp on output.
bool space_after(const TOK822 *tp) {
    const TOK822 *next = tp->next;

    if (next == nullptr || tp->owner != nullptr)
        return false;
    return tp->type == ',' || tp->type == TOK822_T_GROUP || next->type == '<' ||
           (is_word(tp) && is_word(next));
}

// Writes text with a backslash before each byte of escape_set.
void write_escaped(VSTRING *vp, const char *text, const char *escape_set) {
    for (const char *cp = text; *cp; cp++) {
        if (strchr(escape_set, *cp))
            VSTRING_ADDCH(vp, '\\');
        VSTRING_ADDCH(vp, *cp);
    }
}

// The "@" operator that ends the local part of an address's sub-list, or
// null when the address has no domain.
TOK822 *local_part_end(const TOK822 *addr) {
    for (TOK822 *tp = addr->tail; tp; tp = tp->prev)
        if (tp->type == '@')
            return tp;
    return nullptr;
}

// The first token after a leading source route ("@a,@b:"), or head.
TOK822 *after_route(TOK822 *head, const TOK822 *stop) {
    if (head == nullptr || head->type != '@')
        return head;
    for (TOK822 *tp = head; tp && tp != stop; tp = tp->next)
        if (tp->type == ':')
            return tp->next;
    return head;
}

// Writes one atom, comment, quoted string or literal in header form,
// with the escapes that make it scan back as the same token; false for
// other tokens.
bool write_text_token(VSTRING *vp, const TOK822 *tp) {
    switch (tp->type) {
    case TOK822_T_ATOM:
    case TOK822_T_COMMENT:
        vstring_strcat(vp, vstring_str(tp->vstr));
        return true;
    case TOK822_T_QUOTED:
        VSTRING_ADDCH(vp, '"');
        write_escaped(vp, vstring_str(tp->vstr), "\"\\\r\n");
        VSTRING_ADDCH(vp, '"');
        return true;
    case TOK822_T_LITERAL:
        VSTRING_ADDCH(vp, '[');
        write_escaped(vp, vstring_str(tp->vstr), "[]\\\r\n");
        VSTRING_ADDCH(vp, ']');
        return true;
    default:
        return false;
    }
}

// Writes the tokens from first up to stop (exclusive) in header form.
void write_tokens(VSTRING *vp, const TOK822 *first, const TOK822 *stop) {
    for (const TOK822 *tp = first; tp && tp != stop; tp = tp->next)
        if (!write_text_token(vp, tp))
            VSTRING_ADDCH(vp, tp->type);
}

// Appends the address container's sub-list, quoted for a header. The
// local part lies between the source route and its "@" token (not the
// last "@" of its text: a quoted local part may hold "@" itself and must
// keep its quotes); it is quoted as a whole when it needs it. Route and
// domain are written token by token, literals with their brackets
// escaped, so that what is written parses back to the same address.
void write_external_address(VSTRING *vp, const TOK822 *addr, VSTRING *scratch) {
    TOK822 *at = local_part_end(addr);
    TOK822 *local = after_route(addr->head, at);

    write_tokens(vp, addr->head, local);
    VSTRING_RESET(scratch);
    if (local != at) {
        TOK822 *last = at ? at->prev : nullptr;
        if (last)
            last->next = nullptr;
        tok822_internalize(scratch, local, 0);
        if (last)
            last->next = at;
    }
    VSTRING_TERMINATE(scratch);
    const char *text = vstring_str(scratch);
    const char *end = text + VSTRING_LEN(scratch);
    // An empty local part stays empty: quotes would add a token.
    if (text < end && quote_local_needs_quotes(text, end, QUOTE_OPT_8BIT))
        quote_local_append(vp, text, end, QUOTE_OPT_8BIT, false);
    else
        vstring_strcat(vp, text);
    write_tokens(vp, at, nullptr);
    VSTRING_TERMINATE(vp);
}

// The item that started at item_start (of the external-form output) with
// the address addr (null for "<>") whose text took addr_len bytes: when
// its phrases and comments exceed 250 bytes, it becomes "<address>".
void trim_item(VSTRING *vp, ssize_t item_start, const TOK822 *addr, ssize_t addr_len,
               VSTRING *scratch) {
    if (VSTRING_LEN(vp) - item_start - addr_len <= 250)
        return;
    VSTRING_TERMINATE(vp);
    vstring_strncpy(scratch, vstring_str(vp) + item_start, 100);
    msg_warn("stripping too many comments from address: %.100s...",
             printable(vstring_str(scratch), '?'));
    vstring_truncate(vp, item_start);
    VSTRING_ADDCH(vp, '<');
    if (addr)
        write_external_address(vp, addr, scratch);
    VSTRING_ADDCH(vp, '>');
}

} // namespace

TOK822 *tok822_scan_limit(const char *str, TOK822 **tailp, int tok_count_limit) {
    TOK822 *head = nullptr;
    TOK822 *tail = nullptr;
    int count = 0;
    const char *cp = str;

    for (;;) {
        while (is_white(*cp))
            cp++;
        if (*cp == 0 || (tok_count_limit > 0 && count >= tok_count_limit))
            break;
        TOK822 *tp;
        int ch = *cp;

        if (ch == '(') {
            tp = tok822_alloc(TOK822_T_COMMENT, nullptr);
            cp = scan_comment(cp, tp->vstr);
        } else if (ch == '[') {
            tp = tok822_alloc(TOK822_T_LITERAL, nullptr);
            cp = scan_text(cp + 1, ']', tp->vstr);
        } else if (ch == '"') {
            tp = tok822_alloc(TOK822_T_QUOTED, nullptr);
            cp = scan_text(cp + 1, '"', tp->vstr);
        } else if (ch != '\\' && is_op(ch)) {
            tp = tok822_alloc(ch, nullptr);
            cp++;
        } else {
            tp = tok822_alloc(TOK822_T_ATOM, nullptr);
            cp = scan_atom(cp, tp->vstr);
            if (atom_needs_quotes(tp->vstr))
                tp->type = TOK822_T_QUOTED;
        }
        if (tail) {
            tail->next = tp;
            tp->prev = tail;
        } else {
            head = tp;
        }
        tail = tp;
        count++;
    }
    if (tailp)
        *tailp = tail;
    return head;
}

TOK822 *tok822_parse_limit(const char *str, int tok_count_limit) {
    TOK822 *tail;
    TOK822 *head = tok822_scan_limit(str, &tail, tok_count_limit);

    if (head == nullptr)
        return nullptr;
    TOK822 *start = tok822_alloc(0, nullptr);
    TOK822 *end = tok822_alloc(0, nullptr);
    start->next = head;
    head->prev = start;
    tail->next = end;
    end->prev = tail;
    group_tokens(start, end);
    TOK822 *first = start->next;
    tok822_unlink(start);
    tok822_unlink(end);
    tok822_free(start);
    tok822_free(end);
    return first;
}

TOK822 *tok822_scan_addr(const char *addr) {
    TOK822 *container = tok822_alloc(TOK822_T_ADDRESS, nullptr);

    container->head = tok822_scan_limit(addr, &container->tail, 0);
    return container;
}

VSTRING *tok822_internalize(VSTRING *vp, TOK822 *tree, int flags) {
    if (flags & TOK822_OUT_RESET)
        VSTRING_RESET(vp);
    for (TOK822 *tp = tree; tp; tp = tp->next) {
        switch (tp->type) {
        case ',':
            VSTRING_ADDCH(vp, ',');
            if (flags & TOK822_OUT_NEWLINE) {
                VSTRING_ADDCH(vp, '\n');
                continue;
            }
            break;
        case TOK822_T_ATOM:
        case TOK822_T_QUOTED:
        case TOK822_T_COMMENT:
            vstring_strcat(vp, vstring_str(tp->vstr));
            break;
        case TOK822_T_LITERAL:
            vstring_sprintf_append(vp, "[%s]", vstring_str(tp->vstr));
            break;
        case TOK822_T_ADDRESS:
            tok822_internalize(vp, tp->head, 0);
            break;
        case TOK822_T_GROUP:
            VSTRING_ADDCH(vp, ':');
            break;
        default:
            if (tp->type >= TOK822_T_ATOM)
                msg_panic("tok822_internalize: unknown operator %d", tp->type);
            VSTRING_ADDCH(vp, tp->type);
            break;
        }
        if (space_after(tp))
            VSTRING_ADDCH(vp, ' ');
    }
    if (flags & TOK822_OUT_TERMINATE)
        VSTRING_TERMINATE(vp);
    return vp;
}

VSTRING *tok822_externalize(VSTRING *vp, TOK822 *tree, int flags) {
    vstring_ptr scratch;
    ssize_t item_start;
    const TOK822 *addr = nullptr; // last address of the item
    ssize_t addr_len = 0;
    bool addr_seen = false;

    if (flags & TOK822_OUT_RESET)
        VSTRING_RESET(vp);
    item_start = VSTRING_LEN(vp);
    auto scratch_str = [&scratch]() {
        if (!scratch)
            scratch.reset(vstring_alloc(100));
        return scratch.get();
    };
    auto maybe_trim = [&]() {
        if ((flags & TOK822_OUT_TRIM) && addr_seen)
            trim_item(vp, item_start, addr, addr_len, scratch_str());
    };

    for (TOK822 *tp = tree; tp; tp = tp->next) {
        switch (tp->type) {
        case ',':
            maybe_trim();
            VSTRING_ADDCH(vp, ',');
            VSTRING_ADDCH(vp, (flags & TOK822_OUT_NEWLINE) ? '\n' : ' ');
            item_start = VSTRING_LEN(vp);
            addr_seen = false;
            continue;
        case TOK822_T_ATOM:
        case TOK822_T_COMMENT:
        case TOK822_T_QUOTED:
        case TOK822_T_LITERAL:
            write_text_token(vp, tp);
            break;
        case TOK822_T_ADDRESS: {
            ssize_t start = VSTRING_LEN(vp);
            write_external_address(vp, tp, scratch_str());
            addr = tp;
            addr_len = VSTRING_LEN(vp) - start;
            addr_seen = true;
            break;
        }
        case TOK822_T_GROUP:
            VSTRING_ADDCH(vp, ':');
            break;
        default:
            if (tp->type >= TOK822_T_ATOM)
                msg_panic("tok822_externalize: unknown operator %d", tp->type);
            if (tp->type == '<' && tp->next && tp->next->type == '>') {
                addr = nullptr;
                addr_len = 0;
                addr_seen = true;
            }
            VSTRING_ADDCH(vp, tp->type);
            break;
        }
        if (space_after(tp))
            VSTRING_ADDCH(vp, ' ');
    }
    maybe_trim();
    if (flags & TOK822_OUT_TERMINATE)
        VSTRING_TERMINATE(vp);
    return vp;
}
