// dict_pcre.cpp - the "pcre" table type over PCRE.
#include "dict_pcre.h"

#include "dict_rules_private.h"
#include "msg.h"
#include "mymalloc.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pcre.h>
#include <sys/resource.h>

namespace {

// 99 captures times 3.
constexpr int PCRE_MAX_CAPTURE = 99;
// pcre_exec wants a multiple of three: of the 297 ints the first 198 hold 99 pairs of start and
// end offsets, the whole match being pair 0, and the last 99 are its workspace.
constexpr int PCRE_OFFSETS = PCRE_MAX_CAPTURE * 3;

using DICT_PCRE_RULE = DICT_REGEXP_RULE;
using DICT_PCRE_REGEXP = DICT_REGEXP_PATTERN;

// DICT_PCRE_ENGINE: a compiled pattern and its study data.
struct DICT_PCRE_ENGINE {
    pcre *pattern;
    pcre_extra *hints; // always present: it carries the match and recursion limits
};

// rule has to come first here and in DICT_PCRE_IF_RULE: the shared code passes rule pointers, and
// op tells which of the two to cast back to.
struct DICT_PCRE_MATCH_RULE {
    DICT_PCRE_RULE rule;
    DICT_PCRE_ENGINE engine;
    char *replacement;
    // 1 when the rule holds on a match, 0 when it holds on no match.
    int match;
    // Highest group number that the replacement uses; 0 means fixed text that is returned without
    // expansion.
    size_t max_sub;
};

struct DICT_PCRE_IF_RULE {
    DICT_PCRE_RULE rule;
    DICT_PCRE_ENGINE engine;
    int match;
};

struct DICT_PCRE {
    DICT dict;
    DICT_PCRE_RULE *head;
    VSTRING *expansion_buf; // null until the first substitution
};

// State of one lookup, kept on its stack and passed through the shared rule code to pcre_holds and
// pcre_append_group.
struct DICT_PCRE_EXPAND_CONTEXT {
    DICT_PCRE *dict_pcre;
    DICT_PCRE_MATCH_RULE *match_rule;
    const char *lookup_string;
    // Shared by the patterns tried in one lookup, so the offsets belong to the last one run.
    int offsets[PCRE_OFFSETS];
    int matches; // what pcre_exec() returned for the rule that held
};

constexpr DICT_RULE_OPTION pcre_options[] = {
    {.letter = 'i', .flag = PCRE_CASELESS}, {.letter = 'm', .flag = PCRE_MULTILINE},
    {.letter = 's', .flag = PCRE_DOTALL},   {.letter = 'x', .flag = PCRE_EXTENDED},
    {.letter = 'A', .flag = PCRE_ANCHORED}, {.letter = 'E', .flag = PCRE_DOLLAR_ENDONLY},
    {.letter = 'X', .flag = PCRE_EXTRA},    {.letter = 'U', .flag = PCRE_UNGREEDY},
};

constexpr DICT_RULE_SYNTAX pcre_syntax = {
    .type = DICT_TYPE_PCRE,
    .default_options = PCRE_CASELESS | PCRE_DOTALL,
    .options = pcre_options,
    .second_pattern = false,
    .trailing_backslash_ends = false,
    .no_delimiter_verb = "ignoring",
    .index_zero_word = "out of range",
    .plain_empty_warning = true,
};

int dict_pcre_init;

// Depth of recursion that pcre_exec() may use, so that a backtracking
// pattern over a long key ends in PCRE_ERROR_RECURSIONLIMIT instead of
// overflowing the stack.
unsigned long dict_pcre_recursion_limit;

// Steps that one match may take: a backtracking rule over a key that the
// client chooses (such as /^(.+)*\+(.+)@(.*)$/) would otherwise cost PCRE's
// own default of ten million, a tenth of a second per lookup. Sound rules
// on real keys take a few thousand at most.
constexpr unsigned long dict_pcre_match_limit = 100000;

// mymalloc() panics on a zero-byte request, which PCRE may make.
void *dict_pcre_malloc(size_t len) {
    // mymalloc takes a signed length, which a larger request would turn negative. Null lets PCRE
    // report the failure instead.
    if (len > static_cast<size_t>(SSIZE_MAX))
        return nullptr;
    return mymalloc(static_cast<ssize_t>(std::max<size_t>(len, 1)));
}

void dict_pcre_free(void *ptr) {
    if (ptr)
        myfree(ptr);
}

// Half the stack (at most 8 MB of it) divided by the size of one frame
// of PCRE's recursive matcher, which pcre_exec() reports for these
// special arguments.
unsigned long pcre_stack_recursion_limit() {
    // Also the budget when the stack limit is unlimited or unreadable. With the full 8 MB and a
    // frame of 500 bytes the result is 4194304 / 500 = 8388.
    constexpr rlim_t max_budget = 8 * 1024 * 1024;
    struct rlimit rl;
    rlim_t stack = max_budget;

    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        stack = std::min(rl.rlim_cur, max_budget);
    // The size comes back negated. An ordinary error code such as -2 would give a tiny frame and a
    // huge depth, so anything outside 100 to 10000 is replaced by 1000.
    int frame = -pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
    if (frame < 100 || frame > 10000)
        frame = 1000;
    return std::max<unsigned long>(stack / 2 / static_cast<unsigned>(frame), 100);
}

// The allocator hooks are global to PCRE and have to be set before the first compile: memory taken
// with one allocator must not be given back to another. The recursion limit is worked out once,
// and compiled rules copy it.
void dict_pcre_init_once() {
    if (dict_pcre_init)
        return;
    pcre_malloc = dict_pcre_malloc;
    pcre_free = dict_pcre_free;
    dict_pcre_recursion_limit = pcre_stack_recursion_limit();
    dict_pcre_init = 1;
}

void pcre_release(DICT_PCRE_ENGINE *engine) {
    pcre_free_study(engine->hints);
    dict_pcre_free(engine->pattern);
}

// Compiles and studies an expression; false when either fails (warned).
bool pcre_compile_engine(const char *path, int lineno, const DICT_PCRE_REGEXP *pat,
                         DICT_PCRE_ENGINE *engine) {
    const char *error;
    int error_offset;

    engine->pattern = pcre_compile(pat->regexp, pat->options, &error, &error_offset, nullptr);
    if (engine->pattern == nullptr) {
        dict_rules_warn(&pcre_syntax, path, lineno, "error in regex at offset %d: %s", error_offset,
                        error);
        return false;
    }
    // Study data is asked for even when PCRE learns nothing from the pattern, since the limits
    // below need a block to travel in. error is null after a successful study.
    engine->hints = pcre_study(engine->pattern, PCRE_STUDY_EXTRA_NEEDED, &error);
    if (error != nullptr || engine->hints == nullptr) {
        dict_rules_warn(&pcre_syntax, path, lineno, "error while studying regex: %s",
                        error ? error : "no study data");
        pcre_free_study(engine->hints);
        dict_pcre_free(engine->pattern);
        return false;
    }
    // PCRE ignores a limit whose flag is not set; the flags are added to those that the study set.
    engine->hints->flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION | PCRE_EXTRA_MATCH_LIMIT;
    engine->hints->match_limit_recursion = dict_pcre_recursion_limit;
    engine->hints->match_limit = dict_pcre_match_limit;
    return true;
}

DICT_PCRE_RULE *pcre_make_if(void *context, const DICT_PCRE_REGEXP *pat, int lineno) {
    auto *path = static_cast<const char *>(context);
    DICT_PCRE_ENGINE engine;

    if (!pcre_compile_engine(path, lineno, pat, &engine))
        return nullptr;
    auto *rule = static_cast<DICT_PCRE_IF_RULE *>(mymalloc(sizeof(DICT_PCRE_IF_RULE)));
    rule->rule.op = DICT_REGEXP_OP_IF;
    rule->engine = engine;
    rule->match = pat->match;
    return &rule->rule;
}

// Takes over text->replacement: it goes into the rule or is freed on both failure paths, so the
// caller must not free it.
DICT_PCRE_RULE *pcre_make_match(void *context, DICT_RULE_TEXT *text, int lineno) {
    auto *path = static_cast<const char *>(context);
    DICT_PCRE_ENGINE engine;

    if (!pcre_compile_engine(path, lineno, &text->first, &engine)) {
        myfree(text->replacement);
        return nullptr;
    }
    int captures;
    if (pcre_fullinfo(engine.pattern, engine.hints, PCRE_INFO_CAPTURECOUNT, &captures) != 0)
        msg_panic("pcre_fullinfo failed");
    // A pattern with two groups and a replacement that uses group 3 gives 2 < 3 and is dropped.
    // Left in, the missing group would silently turn into empty text at lookup.
    if (static_cast<size_t>(captures) < text->max_sub) {
        dict_rules_warn(&pcre_syntax, path, lineno,
                        "out of range replacement index \"%d\": skipping this rule",
                        static_cast<int>(text->max_sub));
        pcre_release(&engine);
        myfree(text->replacement);
        return nullptr;
    }
    auto *rule = static_cast<DICT_PCRE_MATCH_RULE *>(mymalloc(sizeof(DICT_PCRE_MATCH_RULE)));
    rule->rule.op = DICT_REGEXP_OP_MATCH;
    rule->engine = engine;
    rule->replacement = text->replacement;
    rule->match = text->first.match;
    rule->max_sub = text->max_sub;
    return &rule->rule;
}

// Whether the key matches; an engine error is either a warning (the
// match does not count either way) or fatal.
enum class pcre_outcome { match, no_match, error };

// Runs one pattern from the start of the key and leaves the offsets and count in ctx, where
// pcre_append_group reads them if this rule is chosen.
pcre_outcome pcre_run(DICT_PCRE_EXPAND_CONTEXT *ctx, const DICT_PCRE_RULE *rule,
                      const DICT_PCRE_ENGINE *engine) {
    const char *path = ctx->dict_pcre->dict.name;
    int lineno = rule->lineno;

    ctx->matches =
        pcre_exec(engine->pattern, engine->hints, ctx->lookup_string,
                  static_cast<int>(strlen(ctx->lookup_string)), 0, 0, ctx->offsets, PCRE_OFFSETS);
    // The count is one more than the highest group that was set, so a match without groups gives
    // 1.
    if (ctx->matches > 0)
        return pcre_outcome::match;
    switch (ctx->matches) {
    case PCRE_ERROR_NOMATCH:
        return pcre_outcome::no_match;
    // Matched, but the offsets did not fit in the array, so the groups are incomplete and the rule
    // does not hold.
    case 0:
        dict_rules_warn(&pcre_syntax, path, lineno, "too many (...)");
        return pcre_outcome::error;
    // A key that a sender writes can run a backtracking pattern into
    // either limit, or be invalid UTF-8 for a pattern that starts with
    // (*UTF8): a warning, never the end of the process.
    case PCRE_ERROR_MATCHLIMIT:
        dict_rules_warn(&pcre_syntax, path, lineno, "matched text exceeds buffer limit");
        return pcre_outcome::error;
    case PCRE_ERROR_RECURSIONLIMIT:
        dict_rules_warn(&pcre_syntax, path, lineno, "unknown re_exec error: %d", ctx->matches);
        return pcre_outcome::error;
    case PCRE_ERROR_BADUTF8:
        dict_rules_warn(&pcre_syntax, path, lineno, "bad UTF-8 sequence in search string");
        return pcre_outcome::error;
    // Bad arguments here, and a damaged pattern or lack of memory below, do not come from the text
    // of the key, so the process stops.
    case PCRE_ERROR_NULL:
    case PCRE_ERROR_BADOPTION:
        msg_fatal("pcre map %s, line %d: bad args to re_exec", path, lineno);
    case PCRE_ERROR_BADMAGIC:
    case PCRE_ERROR_UNKNOWN_NODE:
        msg_fatal("pcre map %s, line %d: corrupt compiled regexp", path, lineno);
    case PCRE_ERROR_NOMEMORY:
        msg_fatal("pcre map %s, line %d: out of memory", path, lineno);
    case PCRE_ERROR_BADUTF8_OFFSET:
        msg_fatal("pcre map %s, line %d: bad UTF-8 start offset in search string", path, lineno);
    default:
        msg_fatal("pcre map %s, line %d: unknown re_exec error: %d", path, lineno, ctx->matches);
    }
}

// With match 0, a negated rule, the result is turned around. After an error neither sense holds,
// so a negated rule does not succeed because its pattern gave up.
bool pcre_holds(void *context, DICT_PCRE_RULE *rule) {
    auto *ctx = static_cast<DICT_PCRE_EXPAND_CONTEXT *>(context);
    const DICT_PCRE_ENGINE *engine;
    int sense;

    if (rule->op == DICT_REGEXP_OP_IF) {
        auto *if_rule = reinterpret_cast<DICT_PCRE_IF_RULE *>(rule);
        engine = &if_rule->engine;
        sense = if_rule->match;
    } else {
        auto *match_rule = reinterpret_cast<DICT_PCRE_MATCH_RULE *>(rule);
        engine = &match_rule->engine;
        sense = match_rule->match;
    }
    switch (pcre_run(ctx, rule, engine)) {
    case pcre_outcome::match:
        return sense == 1;
    case pcre_outcome::no_match:
        return sense == 0;
    case pcre_outcome::error:
        break;
    }
    return false;
}

void pcre_append_group(void *context, const char *index, VSTRING *buf) {
    auto *ctx = static_cast<DICT_PCRE_EXPAND_CONTEXT *>(context);
    int n = static_cast<int>(strtoul(index, nullptr, 10));
    const char *group;

    // The copy is allocated through the pcre_malloc hook, which is why myfree releases it.
    int len = pcre_get_substring(ctx->lookup_string, ctx->offsets, ctx->matches, n, &group);
    if (len < 0) {
        // The group lies past the last one that took part: /a(b)?/ on "a" returns a count of 1, so
        // group 1 adds nothing.
        if (len == PCRE_ERROR_NOSUBSTRING)
            return;
        msg_fatal("pcre map %s, line %d: pcre_get_substring error: %d", ctx->dict_pcre->dict.name,
                  ctx->match_rule->rule.lineno, len);
    }
    // An unset group before the last set one has length 0; its empty copy still has to be freed.
    if (len > 0)
        vstring_memcat(buf, group, len);
    myfree(const_cast<char *>(group));
}

// Returns memory of the table: the rule's own text, or expansion_buf, which the next lookup with a
// substitution overwrites. Null with no error set means that no rule held.
const char *dict_pcre_lookup(DICT *dict, const char *key) {
    auto *dp = reinterpret_cast<DICT_PCRE *>(dict);

    dict->error = DICT_ERR_NONE;
    if (msg_verbose)
        msg_info("dict_pcre_lookup: %s: %s", dict->name, key);
    // Groups are cut from the folded key too, so an expansion does not get the original case back.
    if (dict->flags & DICT_FLAG_FOLD_MUL)
        key = dict_fold_key(dict, key);

    DICT_PCRE_EXPAND_CONTEXT ctx;
    ctx.dict_pcre = dp;
    ctx.match_rule = nullptr;
    ctx.lookup_string = key;
    ctx.matches = 0;
    DICT_PCRE_RULE *rule = dict_rules_walk(dp->head, pcre_holds, &ctx, "dict_pcre_lookup");
    if (rule == nullptr)
        return nullptr;
    ctx.match_rule = reinterpret_cast<DICT_PCRE_MATCH_RULE *>(rule);
    if (ctx.match_rule->max_sub == 0)
        return ctx.match_rule->replacement;
    if (dp->expansion_buf == nullptr)
        dp->expansion_buf = vstring_alloc(10);
    if (!dict_rules_expand(ctx.match_rule->replacement, dp->expansion_buf, pcre_append_group, &ctx))
        msg_fatal("pcre map %s, line %d: bad replacement syntax", dict->name, rule->lineno);
    return vstring_str(dp->expansion_buf);
}

// Releases what a rule owns, not the rule block itself. An IF rule ends early because it has no
// replacement.
void pcre_free_rule(DICT_PCRE_RULE *rule) {
    if (rule->op == DICT_REGEXP_OP_IF) {
        pcre_release(&reinterpret_cast<DICT_PCRE_IF_RULE *>(rule)->engine);
        return;
    }
    auto *match_rule = reinterpret_cast<DICT_PCRE_MATCH_RULE *>(rule);
    pcre_release(&match_rule->engine);
    myfree(match_rule->replacement);
}

void dict_pcre_close(DICT *dict) {
    auto *dp = reinterpret_cast<DICT_PCRE *>(dict);

    // The rules go first, as head is stored in the block that dict_free gets.
    dict_rules_free(dp->head, pcre_free_rule, "dict_pcre_close");
    if (dp->expansion_buf)
        vstring_free(dp->expansion_buf);
    dict_free(dict);
}

} // namespace

DICT *dict_pcre_open(const char *path, int open_flags, int dict_flags) {
    DICT_RULE_BUILDER builder = {.syntax = &pcre_syntax,
                                 .make_if = pcre_make_if,
                                 .make_match = pcre_make_match,
                                 .context = const_cast<char *>(path)};
    DICT_PCRE_RULE *head;
    struct stat st;
    DICT *surrogate;

    // Comes before dict_rules_load, whose callbacks compile with the hooks and copy the recursion
    // limit. A table asked for with write access skips it.
    if ((open_flags & O_ACCMODE) == O_RDONLY)
        dict_pcre_init_once();
    if (!dict_rules_load(DICT_TYPE_PCRE, path, open_flags, dict_flags, &builder, &head, &st,
                         &surrogate))
        return surrogate;
    auto *dp = reinterpret_cast<DICT_PCRE *>(dict_alloc(DICT_TYPE_PCRE, path, sizeof(DICT_PCRE)));
    dp->dict.lookup = dict_pcre_lookup;
    dp->dict.close = dict_pcre_close;
    dict_rules_header(&dp->dict, dict_flags, &st);
    dp->head = head;
    dp->expansion_buf = nullptr;
    // The wrapper is then the table to use, so the caller must keep to the returned pointer.
    if (dict_flags & DICT_FLAG_DEBUG)
        return dict_debug(&dp->dict);
    return &dp->dict;
}
