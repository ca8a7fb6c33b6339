// dict_rules.cpp - rule files of the "regexp" and "pcre" table types.
#include "dict_rules_private.h"
#include "mac_parse.h"
#include "msg.h"
#include "mymalloc.h"
#include "readlline.h"
#include "stringops.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// Reads a rule file into a linked list, and walks, expands and frees that list, while the table
// type does the regular expression work through callbacks. dict_rules_load() opens the file and
// dict_rules_read() takes it line by line: a line that starts with a letter or digit is treated as
// a command, other lines as match rules. An accepted rule records its IF depth, by which
// dict_rules_walk() skips blocks whose condition failed. Result texts go through prescan_piece()
// at read time, so syntax errors and bad indexes show up before a lookup has to expand them.
char *skip_space(char *cp) {
    while (ascii_isspace(static_cast<unsigned char>(*cp)))
        cp++;
    return cp;
}

// Where a line is read: for messages.
struct RULE_LINE {
    const DICT_RULE_SYNTAX *syntax;
    const char *path;
    int lineno;
};

// The first argument is evaluated three times, so pass a plain pointer.
#define LINE_WARN(where, ...)                                                                      \
    dict_rules_warn((where)->syntax, (where)->path, (where)->lineno, __VA_ARGS__)

// Reads [!...]<delim>expression<delim>[options] at *bufp and moves *bufp
// past it. A backslash escapes the next byte (both stay in the text).
bool get_pattern(const RULE_LINE *where, char **bufp, DICT_REGEXP_PATTERN *pat) {
    const DICT_RULE_SYNTAX *syntax = where->syntax;
    char *p = *bufp;

    // Each "!" flips the sense between 1 and 0, so "!!/a/" means the same as "/a/".
    pat->match = 1;
    while (*p == '!') {
        pat->match = !pat->match;
        p++;
    }
    p = skip_space(p);
    if (*p == 0) {
        LINE_WARN(where, "no regexp: skipping this rule");
        return false;
    }
    // The first byte, whatever it is, serves as delimiter, so #a# reads like /a/. The expression
    // is not copied: pat->regexp points into the caller's line, where the closing delimiter is
    // overwritten with a null.
    int delim = *p++;
    pat->regexp = p;
    for (; *p != 0; p++) {
        if (*p == '\\') {
            // A backslash at the very end has nothing to escape. With trailing_backslash_ends p
            // stays on it and it is taken as the closing delimiter, so that "/ab\" gives the
            // expression "ab". Otherwise p moves on to the final null and the rule is refused
            // below.
            if (p[1] == 0) {
                if (!syntax->trailing_backslash_ends)
                    p++;
                break;
            }
            p++;
        } else if (*p == delim) {
            break;
        }
    }
    if (*p == 0) {
        LINE_WARN(where, "no closing regexp delimiter \"%c\": %s this rule", delim,
                  syntax->no_delimiter_verb);
        return false;
    }
    *p++ = 0;

    pat->options = syntax->default_options;
    // Options run up to a blank, the end of the line or, where second patterns exist, the "!" that
    // starts one.
    while (*p != 0 && !ascii_isspace(static_cast<unsigned char>(*p)) &&
           !(syntax->second_pattern && *p == '!')) {
        const DICT_RULE_OPTION *found = nullptr;
        for (const DICT_RULE_OPTION &opt : syntax->options)
            if (opt.letter == *p)
                found = &opt;
        if (found == nullptr) {
            LINE_WARN(where, "unknown regexp option \"%c\": skipping this rule", *p);
            return false;
        }
        // XOR lets a letter undo a default, and a repeated letter undo itself: if REG_ICASE is a
        // default, "i" clears it and "ii" leaves it set.
        pat->options ^= found->flag;
        p++;
    }
    *bufp = p;
    return true;
}

// DICT_REGEXP_PRESCAN_CONTEXT: what the scan of a result text found.
struct DICT_REGEXP_PRESCAN_CONTEXT {
    const RULE_LINE *where;
    size_t max_sub;
    char *literal; // the text while it has no $number, else null
};

// Runs for the pieces of a result text in order. For "x$2y$1" it stores "x" as literal, drops it
// at $2 and sets max_sub to 2, ignores "y", and leaves max_sub at 2 for $1.
int prescan_piece(int type, VSTRING *buf, void *context) {
    auto *ctx = static_cast<DICT_REGEXP_PRESCAN_CONTEXT *>(context);
    const char *text = vstring_str(buf);

    if (type == MAC_PARSE_REF) {
        if (ctx->literal) {
            myfree(ctx->literal);
            ctx->literal = nullptr;
        }
        if (!alldig(text)) {
            LINE_WARN(ctx->where, "non-numeric replacement index \"%s\"", text);
            return MAC_PARSE_FAILED;
        }
        // A number too large to be a group counts as out of range here,
        // before it can overflow.
        errno = 0;
        unsigned long n = strtoul(text, nullptr, 10);
        // The INT_MAX bound also lets the index be printed as an int, as regexp_make_match() does.
        if (n == 0 || n > INT_MAX || errno == ERANGE) {
            LINE_WARN(ctx->where, "%s replacement index \"%s\"",
                      ctx->where->syntax->index_zero_word, text);
            return MAC_PARSE_FAILED;
        }
        if (n > ctx->max_sub)
            ctx->max_sub = n;
    } else if (ctx->max_sub == 0) {
        // Text without a $number must arrive as one piece; a second one would leak the first.
        if (ctx->literal)
            msg_panic("multiple literals but no $number");
        ctx->literal = mystrdup(text);
    }
    return MAC_PARSE_OK;
}

// The result text after the pattern(s).
bool get_result(const RULE_LINE *where, char *p, int dict_flags, DICT_RULE_TEXT *text) {
    p = skip_space(p);
    if (*p == 0) {
        if (where->syntax->plain_empty_warning)
            msg_warn("%s, line %d: no replacement text: using empty string", where->path,
                     where->lineno);
        else
            LINE_WARN(where, "using empty replacement string");
    }
    DICT_REGEXP_PRESCAN_CONTEXT ctx = {.where = where, .max_sub = 0, .literal = nullptr};
    // A parse that fails late may already have stored a literal, which is freed here.
    if (mac_parse(p, prescan_piece, &ctx) & MAC_PARSE_FAILED) {
        if (ctx.literal)
            myfree(ctx.literal);
        LINE_WARN(where, "bad replacement syntax: skipping this rule");
        return false;
    }
    // Seeing a $number dropped the literal, so the refusals below have nothing to free.
    if (ctx.max_sub > 0) {
        const char *why = nullptr;
        // A negated pattern holds when nothing matched, so there are no groups to insert.
        if (!text->first.match)
            why = "$number found in negative match replacement text";
        else if (dict_flags & DICT_FLAG_NO_REGSUB)
            why = "regular expression substitution is not allowed";
        if (why) {
            LINE_WARN(where, "%s: skipping this rule", why);
            return false;
        }
        // Text with a $number is kept as written and expanded at lookup; other text is kept as
        // mac_parse() delivered it. Either way the replacement is an allocated string that
        // make_match must keep or free.
        text->replacement = mystrdup(p);
    } else {
        text->replacement = ctx.literal ? ctx.literal : mystrdup("");
    }
    text->max_sub = ctx.max_sub;
    return true;
}

// In "/^a/!/b$/ x" the first pattern ends at the "!", which then negates the second: the rule
// holds for "ac" but not for "ab". A $number counts groups of the first pattern.
DICT_REGEXP_RULE *parse_match(const RULE_LINE *where, char *p, int dict_flags,
                              const DICT_RULE_BUILDER *builder) {
    DICT_RULE_TEXT text = {};

    if (!get_pattern(where, &p, &text.first))
        return nullptr;
    if (where->syntax->second_pattern && *p == '!') {
        if (!get_pattern(where, &p, &text.second))
            return nullptr;
        text.has_second = true;
    }
    if (!get_result(where, p, dict_flags, &text))
        return nullptr;
    return builder->make_match(builder->context, &text, where->lineno);
}

// "IF" or "ENDIF" in any case, not followed by a letter or digit.
bool is_command(const char *line, const char *word) {
    size_t len = strlen(word);
    // Equal prefixes mean that line has at least len bytes, so line[len] is at worst the final
    // null. "IF/" is a command, "IFS" is not.
    return fix_strncasecmp(line, word, static_cast<ssize_t>(len)) == 0 &&
           !ascii_isalnum(static_cast<unsigned char>(line[len]));
}

DICT_REGEXP_RULE *parse_command(const RULE_LINE *where, char *line, int nesting,
                                const DICT_RULE_BUILDER *builder) {
    if (is_command(line, "IF")) {
        char *p = skip_space(line + 2);
        DICT_REGEXP_PATTERN pattern;
        if (!get_pattern(where, &p, &pattern))
            return nullptr;
        p = skip_space(p);
        if (*p != 0) {
            LINE_WARN(where, "ignoring extra text after IF statement: \"%s\"", p);
            LINE_WARN(where, "do not prepend whitespace to statements between IF and ENDIF");
        }
        return builder->make_if(builder->context, &pattern, where->lineno);
    }
    if (is_command(line, "ENDIF")) {
        // Dropping the stray ENDIF keeps the depth from going below zero.
        if (nesting == 0) {
            LINE_WARN(where, "ignoring ENDIF without matching IF");
            return nullptr;
        }
        if (*skip_space(line + 5) != 0)
            LINE_WARN(where, "ignoring extra text after ENDIF");
        // An ENDIF owns nothing, so the common part is enough, and dict_rules_free() does not pass
        // it to free_rule.
        auto *rule = static_cast<DICT_REGEXP_RULE *>(mymalloc(sizeof(DICT_REGEXP_RULE)));
        rule->op = DICT_REGEXP_OP_ENDIF;
        return rule;
    }
    LINE_WARN(where, "ignoring unrecognized request");
    return nullptr;
}

struct EXPAND_CONTEXT {
    VSTRING *buf;
    void (*append_group)(void *, const char *, VSTRING *);
    void *context;
};

// Anything that is not text is a reference, whose piece holds the group number as digits.
int expand_piece(int type, VSTRING *piece, void *context) {
    auto *ctx = static_cast<EXPAND_CONTEXT *>(context);

    if (type == MAC_PARSE_TEXT)
        vstring_strcat(ctx->buf, vstring_str(piece));
    else
        ctx->append_group(ctx->context, vstring_str(piece), ctx->buf);
    return MAC_PARSE_OK;
}

} // namespace

void dict_rules_warn(const DICT_RULE_SYNTAX *syntax, const char *path, int lineno, const char *fmt,
                     ...) {
    VSTRING *text = vstring_alloc(100);
    va_list ap;

    va_start(ap, fmt);
    vstring_vsprintf(text, fmt, ap);
    va_end(ap);
    msg_warn("%s map %s, line %d: %s", syntax->type, path, lineno, vstring_str(text));
    vstring_free(text);
}

// A bad line is warned about and left out while the rest still loads. Patterns point into
// line_buf, which the next line overwrites, so the callbacks must compile or copy them before they
// return.
DICT_REGEXP_RULE *dict_rules_read(VSTREAM *fp, const char *path, int dict_flags,
                                  const DICT_RULE_BUILDER *builder) {
    VSTRING *line_buf = vstring_alloc(100);
    DICT_REGEXP_RULE *head = nullptr;
    // Points at the link to fill next, which keeps the list in file order; the walk depends on
    // that, since its first match wins.
    DICT_REGEXP_RULE **tail = &head;
    RULE_LINE where = {.syntax = builder->syntax, .path = path, .lineno = 0};
    int nesting = 0;

    while (readlline(line_buf, fp, &where.lineno)) {
        char *line = vstring_str(line_buf);
        *trimblanks(line, 0) = 0;
        if (*line == 0)
            continue;
        DICT_REGEXP_RULE *rule = ascii_isalnum(static_cast<unsigned char>(*line))
                                     ? parse_command(&where, line, nesting, builder)
                                     : parse_match(&where, line, dict_flags, builder);
        if (rule == nullptr) {
            // An IF that does not parse still opens its block, so that
            // the rules meant for some keys do not apply to all of them:
            // they sit one level deeper than any IF that can hold, and
            // the walk skips them up to the block's ENDIF.
            if (is_command(line, "IF"))
                nesting++;
            continue;
        }
        // An IF carries the depth outside its block and its ENDIF the depth inside: a top-level
        // IF, one rule and ENDIF get 0, 1 and 1. A failed IF thus skips its ENDIF too.
        rule->nesting = nesting;
        rule->lineno = where.lineno;
        rule->next = nullptr;
        *tail = rule;
        tail = &rule->next;
        if (rule->op == DICT_REGEXP_OP_IF)
            nesting++;
        else if (rule->op == DICT_REGEXP_OP_ENDIF)
            nesting--;
    }
    // Only a warning: the rules after the unclosed IF stay in its block.
    if (nesting != 0)
        LINE_WARN(&where, "more IFs than ENDIFs");
    vstring_free(line_buf);
    return head;
}

// On true *head and *st are set, with *head null if no rule was accepted. On false only *surrogate
// is set, for the caller to return as the table.
bool dict_rules_load(const char *type, const char *path, int open_flags, int dict_flags,
                     const DICT_RULE_BUILDER *builder, DICT_REGEXP_RULE **head, struct stat *st,
                     DICT **surrogate) {
    // The mask keeps other open flags out of the comparison.
    if ((open_flags & O_ACCMODE) != O_RDONLY) {
        *surrogate = dict_surrogate(type, path, open_flags, dict_flags,
                                    "%s:%s map requires O_RDONLY access mode", type, path);
        return false;
    }
    VSTREAM *fp = vstream_fopen(path, O_RDONLY, 0);
    if (fp == nullptr) {
        *surrogate = dict_surrogate(type, path, open_flags, dict_flags, "open %s: %m", path);
        return false;
    }
    // Asks the open descriptor, not the path, so the owner recorded later is that of the file
    // actually read.
    if (fstat(vstream_fileno(fp), st) < 0)
        msg_fatal("fstat %s: %m", path);
    *head = dict_rules_read(fp, path, dict_flags, builder);
    (void)vstream_fclose(fp);
    return true;
}

// Replaces the flags as a whole. fold_buf is allocated under the same flag that makes
// dict_regexp_lookup() fold its key.
void dict_rules_header(DICT *dict, int dict_flags, const struct stat *st) {
    dict->flags = dict_flags | DICT_FLAG_PATTERN;
    if (dict_flags & DICT_FLAG_FOLD_MUL)
        dict->fold_buf = vstring_alloc(10);
    dict->owner.uid = st->st_uid;
    dict->owner.status = st->st_uid != 0 ? DICT_OWNER_UNTRUSTED : DICT_OWNER_TRUSTED;
}

// nesting counts the entered blocks whose IF held. If a top-level IF fails it stays 0 and the
// rules at depth 1 are skipped; if the IF holds it becomes 1, they are tried, and the ENDIF brings
// it back to 0.
DICT_REGEXP_RULE *dict_rules_walk(DICT_REGEXP_RULE *head, bool (*holds)(void *, DICT_REGEXP_RULE *),
                                  void *context, const char *myname) {
    int nesting = 0;

    for (DICT_REGEXP_RULE *rule = head; rule != nullptr; rule = rule->next) {
        // Rules inside a block whose IF did not hold.
        if (rule->nesting > nesting)
            continue;
        switch (rule->op) {
        case DICT_REGEXP_OP_MATCH:
            if (holds(context, rule))
                return rule;
            break;
        case DICT_REGEXP_OP_IF:
            if (holds(context, rule))
                nesting++;
            break;
        case DICT_REGEXP_OP_ENDIF:
            nesting--;
            break;
        default:
            msg_panic("%s: impossible operation %d", myname, rule->op);
        }
    }
    return nullptr;
}

bool dict_rules_expand(const char *replacement, VSTRING *buf,
                       void (*append_group)(void *context, const char *index, VSTRING *buf),
                       void *context) {
    EXPAND_CONTEXT ctx = {.buf = buf, .append_group = append_group, .context = context};

    VSTRING_RESET(buf);
    int status = mac_parse(replacement, expand_piece, &ctx);
    // Needed even if nothing was appended, as for "$1" with an empty group; the previous expansion
    // would otherwise still be there.
    VSTRING_TERMINATE(buf);
    return (status & MAC_PARSE_FAILED) == 0;
}

void dict_rules_free(DICT_REGEXP_RULE *head, void (*free_rule)(DICT_REGEXP_RULE *),
                     const char *myname) {
    while (head != nullptr) {
        // Saved first, because head is freed below. free_rule must release only what the rule
        // owns, not the rule.
        DICT_REGEXP_RULE *next = head->next;
        switch (head->op) {
        case DICT_REGEXP_OP_MATCH:
        case DICT_REGEXP_OP_IF:
            free_rule(head);
            break;
        case DICT_REGEXP_OP_ENDIF:
            break;
        default:
            msg_panic("%s: unknown operation %d", myname, head->op);
        }
        myfree(head);
        head = next;
    }
}
