// dict_regexp.cpp - the "regexp" table type over regcomp()/regexec().
#include "dict_regexp.h"

#include "dict_rules_private.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cstdlib>
#include <regex.h>

namespace {

// Matches lookup keys against POSIX regular expressions read from a rule file and returns the
// result text of the first rule that holds. dict_regexp_open() gives dict_rules_load() two
// callbacks that compile the patterns, then builds a table around the resulting rule list. A
// lookup walks that list with regexp_holds(). When the result text has $number references, the
// match leaves its group offsets in the table's pmatch and the expansion reads them right
// afterwards. Both pmatch and expansion_buf belong to the table, so one lookup must be finished
// with before the next.
struct DICT_REGEXP_MATCH_RULE {
    DICT_REGEXP_RULE rule;
    regex_t *first_exp;
    int first_match;
    regex_t *second_exp; // null when the rule has none
    int second_match;
    char *replacement;
    size_t max_sub;
};

// The common part must stay the first member: the rule list holds pointers to it, which are cast
// back to this type and later given to myfree() as the start of the block.
struct DICT_REGEXP_IF_RULE {
    DICT_REGEXP_RULE rule;
    regex_t *expr;
    int match;
};

// dict must stay first, so that a DICT pointer can be cast to this type.
struct DICT_REGEXP {
    DICT dict;
    regmatch_t *pmatch; // max_sub + 1 of the file's largest max_sub; null when none substitutes
    DICT_REGEXP_RULE *head;
    VSTRING *expansion_buf; // null until the first substitution
};

// While the file is read.
struct REGEXP_BUILD {
    const char *path;
    // Largest max_sub among the rules accepted so far; it sizes pmatch once the file is read.
    size_t max_sub;
};

// While a key is looked up.
struct DICT_REGEXP_EXPAND_CONTEXT {
    DICT_REGEXP *dict_regexp;
    // Null during the walk, then set to the winning rule, which the expansion needs.
    DICT_REGEXP_MATCH_RULE *match_rule;
    const char *lookup_string;
};

// A letter toggles its flag, so with the defaults below "i" and "x" switch a behaviour off while
// "m" switches one on: /a/i is case-sensitive.
constexpr DICT_RULE_OPTION regexp_options[] = {
    {.letter = 'i', .flag = REG_ICASE},
    {.letter = 'x', .flag = REG_EXTENDED},
    {.letter = 'm', .flag = REG_NEWLINE},
};

constexpr DICT_RULE_SYNTAX regexp_syntax = {
    .type = DICT_TYPE_REGEXP,
    .default_options = REG_ICASE | REG_EXTENDED,
    .options = regexp_options,
    .second_pattern = true,
    .trailing_backslash_ends = true,
    .no_delimiter_verb = "skipping",
    .index_zero_word = "out-of-range",
    .plain_empty_warning = false,
};

void regexp_warn_error(const char *path, int lineno, int err, const regex_t *expr) {
    char text[256];

    regerror(err, expr, text, sizeof(text));
    dict_rules_warn(&regexp_syntax, path, lineno, "%s", text);
}

// A compiled expression, or null when it does not compile (warned).
regex_t *regexp_compile(const char *path, int lineno, const DICT_REGEXP_PATTERN *pat,
                        int extra_options) {
    auto *expr = static_cast<regex_t *>(mymalloc(sizeof(regex_t)));

    if (int err = regcomp(expr, pat->regexp, pat->options | extra_options)) {
        regexp_warn_error(path, lineno, err, expr);
        regfree(expr);
        myfree(expr);
        return nullptr;
    }
    return expr;
}

void regexp_release(regex_t *expr) {
    if (expr) {
        regfree(expr);
        myfree(expr);
    }
}

// An IF needs only a yes or no, hence REG_NOSUB. The fields nesting, lineno and next stay unset
// here; dict_rules_read() fills them in when it links the rule.
DICT_REGEXP_RULE *regexp_make_if(void *context, const DICT_REGEXP_PATTERN *pat, int lineno) {
    auto *build = static_cast<REGEXP_BUILD *>(context);
    regex_t *expr = regexp_compile(build->path, lineno, pat, REG_NOSUB);

    if (expr == nullptr)
        return nullptr;
    auto *rule = static_cast<DICT_REGEXP_IF_RULE *>(mymalloc(sizeof(DICT_REGEXP_IF_RULE)));
    rule->rule.op = DICT_REGEXP_OP_IF;
    rule->expr = expr;
    rule->match = pat->match;
    return &rule->rule;
}

// Takes over text->replacement: an accepted rule keeps it, a refused one has it freed here. A null
// return makes the reader drop the line.
DICT_REGEXP_RULE *regexp_make_match(void *context, DICT_RULE_TEXT *text, int lineno) {
    auto *build = static_cast<REGEXP_BUILD *>(context);
    regex_t *first =
        regexp_compile(build->path, lineno, &text->first, text->max_sub == 0 ? REG_NOSUB : 0);
    regex_t *second = nullptr;

    // re_nsub is the number of groups in the pattern. For /(a)(b)/ it is 2, so a result text with
    // $3 is refused here and not at lookup time.
    if (first != nullptr && first->re_nsub < text->max_sub) {
        dict_rules_warn(&regexp_syntax, build->path, lineno,
                        "out of range replacement index \"%d\": skipping this rule",
                        static_cast<int>(text->max_sub));
        regexp_release(first);
        first = nullptr;
    }
    if (first != nullptr && text->has_second &&
        (second = regexp_compile(build->path, lineno, &text->second, REG_NOSUB)) == nullptr) {
        regexp_release(first);
        first = nullptr;
    }
    if (first == nullptr) {
        myfree(text->replacement);
        return nullptr;
    }
    auto *rule = static_cast<DICT_REGEXP_MATCH_RULE *>(mymalloc(sizeof(DICT_REGEXP_MATCH_RULE)));
    rule->rule.op = DICT_REGEXP_OP_MATCH;
    rule->first_exp = first;
    rule->first_match = text->first.match;
    rule->second_exp = second;
    rule->second_match = text->has_second ? text->second.match : 0;
    rule->replacement = text->replacement;
    rule->max_sub = text->max_sub;
    // Raised only after both patterns compiled, so a refused rule does not enlarge pmatch.
    if (rule->max_sub > build->max_sub)
        build->max_sub = rule->max_sub;
    return &rule->rule;
}

// Whether running expr over the key gives the outcome sense asks for; an
// engine error is a warning and does not hold.
bool regexp_outcome(DICT_REGEXP_EXPAND_CONTEXT *ctx, const DICT_REGEXP_RULE *rule,
                    const regex_t *expr, int sense, size_t nmatch) {
    // With nmatch 0 the offsets are left alone, so running the second pattern does not disturb the
    // groups of the first.
    regmatch_t *pmatch = nmatch ? ctx->dict_regexp->pmatch : nullptr;

    switch (int err = regexec(expr, ctx->lookup_string, nmatch, pmatch, 0)) {
    case 0:
        return sense == 1;
    case REG_NOMATCH:
        return sense == 0;
    default:
        regexp_warn_error(ctx->dict_regexp->dict.name, rule->lineno, err, expr);
        return false;
    }
}

bool regexp_holds(void *context, DICT_REGEXP_RULE *rule) {
    auto *ctx = static_cast<DICT_REGEXP_EXPAND_CONTEXT *>(context);

    if (rule->op == DICT_REGEXP_OP_IF) {
        auto *if_rule = reinterpret_cast<DICT_REGEXP_IF_RULE *>(rule);
        return regexp_outcome(ctx, rule, if_rule->expr, if_rule->match, 0);
    }
    auto *match_rule = reinterpret_cast<DICT_REGEXP_MATCH_RULE *>(rule);
    // One slot more than the highest group used, because slot 0 is the whole match: $2 needs 3
    // slots.
    size_t nmatch = match_rule->max_sub ? match_rule->max_sub + 1 : 0;
    if (!regexp_outcome(ctx, rule, match_rule->first_exp, match_rule->first_match, nmatch))
        return false;
    return match_rule->second_exp == nullptr ||
           regexp_outcome(ctx, rule, match_rule->second_exp, match_rule->second_match, 0);
}

void regexp_append_group(void *context, const char *index, VSTRING *buf) {
    auto *ctx = static_cast<DICT_REGEXP_EXPAND_CONTEXT *>(context);
    size_t n = strtoul(index, nullptr, 10);

    // Indexes were checked when the file was read, so one outside 1 to max_sub is an internal
    // error.
    if (n < 1 || n > ctx->match_rule->max_sub)
        msg_panic("regexp map %s, line %d: out of range replacement index \"%s\"",
                  ctx->dict_regexp->dict.name, ctx->match_rule->rule.lineno, index);
    const regmatch_t &group = ctx->dict_regexp->pmatch[n];
    // rm_so is -1 for a group that took no part in the match, such as (b) in (a)|(b) for the key
    // "a"; like an empty group it adds nothing.
    if (group.rm_so >= 0 && group.rm_eo > group.rm_so)
        vstring_memcat(buf, ctx->lookup_string + group.rm_so, group.rm_eo - group.rm_so);
}

// The returned text stays owned by the table: it is the rule's own replacement, or expansion_buf,
// which the next substituting lookup overwrites. When no rule holds the result is null and error
// stays DICT_ERR_NONE.
const char *dict_regexp_lookup(DICT *dict, const char *key) {
    auto *dp = reinterpret_cast<DICT_REGEXP *>(dict);

    dict->error = DICT_ERR_NONE;
    if (msg_verbose)
        msg_info("dict_regexp_lookup: %s: %s", dict->name, key);
    if (dict->flags & DICT_FLAG_FOLD_MUL)
        key = dict_fold_key(dict, key);

    DICT_REGEXP_EXPAND_CONTEXT ctx = {
        .dict_regexp = dp, .match_rule = nullptr, .lookup_string = key};
    DICT_REGEXP_RULE *rule = dict_rules_walk(dp->head, regexp_holds, &ctx, "dict_regexp_lookup");
    if (rule == nullptr)
        return nullptr;
    ctx.match_rule = reinterpret_cast<DICT_REGEXP_MATCH_RULE *>(rule);
    if (ctx.match_rule->max_sub == 0)
        return ctx.match_rule->replacement;
    if (dp->expansion_buf == nullptr)
        dp->expansion_buf = vstring_alloc(10);
    // The same text parsed without error when the rule was read, so a failure here is an internal
    // error.
    if (!dict_rules_expand(ctx.match_rule->replacement, dp->expansion_buf, regexp_append_group,
                           &ctx))
        msg_panic("regexp map %s, line %d: bad replacement syntax", dict->name, rule->lineno);
    return vstring_str(dp->expansion_buf);
}

// Frees what the rule owns but not the rule itself, which dict_rules_free() frees afterwards.
void regexp_free_rule(DICT_REGEXP_RULE *rule) {
    if (rule->op == DICT_REGEXP_OP_IF) {
        regexp_release(reinterpret_cast<DICT_REGEXP_IF_RULE *>(rule)->expr);
        return;
    }
    auto *match_rule = reinterpret_cast<DICT_REGEXP_MATCH_RULE *>(rule);
    regexp_release(match_rule->first_exp);
    regexp_release(match_rule->second_exp);
    myfree(match_rule->replacement);
}

void dict_regexp_close(DICT *dict) {
    auto *dp = reinterpret_cast<DICT_REGEXP *>(dict);

    dict_rules_free(dp->head, regexp_free_rule, "dict_regexp_close");
    if (dp->pmatch)
        myfree(dp->pmatch);
    if (dp->expansion_buf)
        vstring_free(dp->expansion_buf);
    // Must come last: dp and dict are the same memory.
    dict_free(dict);
}

} // namespace

DICT *dict_regexp_open(const char *path, int open_flags, int dict_flags) {
    REGEXP_BUILD build = {.path = path, .max_sub = 0};
    DICT_RULE_BUILDER builder = {.syntax = &regexp_syntax,
                                 .make_if = regexp_make_if,
                                 .make_match = regexp_make_match,
                                 .context = &build};
    DICT_REGEXP_RULE *head;
    struct stat st;
    DICT *surrogate;

    if (!dict_rules_load(DICT_TYPE_REGEXP, path, open_flags, dict_flags, &builder, &head, &st,
                         &surrogate))
        return surrogate;
    auto *dp =
        reinterpret_cast<DICT_REGEXP *>(dict_alloc(DICT_TYPE_REGEXP, path, sizeof(DICT_REGEXP)));
    dp->dict.lookup = dict_regexp_lookup;
    dp->dict.close = dict_regexp_close;
    dict_rules_header(&dp->dict, dict_flags, &st);
    dp->head = head;
    dp->expansion_buf = nullptr;
    dp->pmatch = nullptr;
    // One array serves the whole rule list. If the largest reference in the file is $3, it gets 4
    // slots.
    if (build.max_sub > 0)
        dp->pmatch = static_cast<regmatch_t *>(mymalloc(sizeof(regmatch_t) * (build.max_sub + 1)));
    if (dict_flags & DICT_FLAG_DEBUG)
        return dict_debug(&dp->dict);
    return &dp->dict;
}
