// dict_rules_private.h - the rule files of the "regexp" and "pcre" table
// types: reading IF/ENDIF blocks and match rules, the walk that finds the
// first rule that holds, and $number substitution in its result.
//
// Both types share one syntax and one set of warnings; the few places
// where they differ (option letters, a second "!" pattern, a trailing
// backslash, some message words) are fields of DICT_RULE_SYNTAX. The
// engine itself (compiling and running an expression) stays with the type.
#pragma once

#include "dict.h"
#include "vstream.h"
#include "vstring.h"

#include <cstddef>
#include <span>
#include <sys/stat.h>

// Rule kinds.
#define DICT_REGEXP_OP_MATCH 1
#define DICT_REGEXP_OP_IF 2
#define DICT_REGEXP_OP_ENDIF 3

// Common head of every rule of both types; a type's rule appends its own
// members after it.
struct DICT_REGEXP_RULE {
    int op;                 // DICT_REGEXP_OP_*
    int nesting;            // open IFs when read; for ENDIF the level it closes
    int lineno;             // line number for messages
    DICT_REGEXP_RULE *next; // next rule in file order
};

// One /expression/options as read, before compiling.
struct DICT_REGEXP_PATTERN {
    char *regexp; // expression text, in the caller's line buffer
    int options;  // engine flags after toggling by the option letters
    int match;    // 1: the expression must match; 0: it must not
};

// A match rule as read, before compiling.
struct DICT_RULE_TEXT {
    DICT_REGEXP_PATTERN first;
    DICT_REGEXP_PATTERN second; // regexp only: a "!" pattern right after the first
    bool has_second;
    char *replacement; // owned: the literal result, or the text with $number as written
    size_t max_sub;    // largest $number of the result, 0 when none
};

// One option letter and the engine flag it toggles.
struct DICT_RULE_OPTION {
    char letter;
    int flag;
};

// What differs between the two types' rule files.
struct DICT_RULE_SYNTAX {
    const char *type; // "regexp" or "pcre": messages begin "<type> map <path>, line <n>: "
    int default_options;
    std::span<const DICT_RULE_OPTION> options;
    bool second_pattern;           // options end at "!", which starts a second pattern
    bool trailing_backslash_ends;  // a backslash at the end of a line ends the expression
    const char *no_delimiter_verb; // "skipping" or "ignoring" (this rule)
    const char *index_zero_word;   // "out-of-range" or "out of range"
    bool plain_empty_warning;      // "<path>, line <n>: no replacement text: ..." without prefix
};

// What a type plugs into the reader: the rules it compiles. Each returns a
// new rule with its head's op set, or null when the line is dropped (the
// function warned). The reader fills nesting, lineno and next.
struct DICT_RULE_BUILDER {
    const DICT_RULE_SYNTAX *syntax;
    DICT_REGEXP_RULE *(*make_if)(void *context, const DICT_REGEXP_PATTERN *pattern, int lineno);
    // Takes over text->replacement (also on failure).
    DICT_REGEXP_RULE *(*make_match)(void *context, DICT_RULE_TEXT *text, int lineno);
    void *context;
};

// Logs "<type> map <path>, line <lineno>: " and the formatted text as a
// warning.
void dict_rules_warn(const DICT_RULE_SYNTAX *syntax, const char *path, int lineno, const char *fmt,
                     ...) __attribute__((format(printf, 4, 5)));

// Reads the logical lines of fp (path for messages) and returns the rules
// that parse, in file order (null for none). Bad lines are warnings and
// are dropped. dict_flags matter for DICT_FLAG_NO_REGSUB.
DICT_REGEXP_RULE *dict_rules_read(VSTREAM *fp, const char *path, int dict_flags,
                                  const DICT_RULE_BUILDER *builder);

// Opens the rule file of a read-only pattern table and reads it through
// builder into *head. Returns the open stream's fstat() result in *st,
// or a surrogate (wrong open mode, unreadable file) in *surrogate with
// false. A failing fstat is fatal.
bool dict_rules_load(const char *type, const char *path, int open_flags, int dict_flags,
                     const DICT_RULE_BUILDER *builder, DICT_REGEXP_RULE **head, struct stat *st,
                     DICT **surrogate);

// Finishes a pattern table's header: flags plus DICT_FLAG_PATTERN, a fold
// buffer under DICT_FLAG_FOLD_MUL, the file's owner.
void dict_rules_header(DICT *dict, int dict_flags, const struct stat *st);

// The first match rule that holds for the key, in file order, entering an
// IF block only when its IF holds. holds(context, rule) answers for match
// and IF rules. Another op is a panic naming myname.
DICT_REGEXP_RULE *dict_rules_walk(DICT_REGEXP_RULE *head, bool (*holds)(void *, DICT_REGEXP_RULE *),
                                  void *context, const char *myname);

// Expands replacement into buf: literal text is copied, $n calls
// append_group(context, n, buf). Returns false when the text does not
// parse (a validated rule never does).
bool dict_rules_expand(const char *replacement, VSTRING *buf,
                       void (*append_group)(void *context, const char *index, VSTRING *buf),
                       void *context);

// Frees a rule list; free_rule releases a type's own members of match
// and IF rules (not the rule itself). An unknown op is a panic naming
// myname.
void dict_rules_free(DICT_REGEXP_RULE *head, void (*free_rule)(DICT_REGEXP_RULE *),
                     const char *myname);
