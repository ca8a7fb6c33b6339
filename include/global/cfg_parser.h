// cfg_parser.h - settings of the table types that talk to outside
// servers, from a definition file or from a group of main.cf parameters.
//
// A definition name that starts with "." or "/" is a file of name = value
// lines, loaded into an in-memory table registered under the file name;
// values are taken literally. Any other name is a parameter prefix: the
// setting "timeout" of the definition "mc" is the main.cf parameter
// mc_timeout, read with the typed main.cf readers (expanded, the default
// stored back, their messages). A bound of 0 means no bound; a value out
// of bounds, or one that does not convert, is fatal.
#pragma once

#include "dict.h"

struct CFG_PARSER;

typedef char *(*CFG_PARSER_STR_FN)(const CFG_PARSER *parser, const char *name, const char *defval,
                                   int min, int max);
typedef int (*CFG_PARSER_INT_FN)(const CFG_PARSER *parser, const char *name, int defval, int min,
                                 int max);
typedef int (*CFG_PARSER_BOOL_FN)(const CFG_PARSER *parser, const char *name, int defval);

struct CFG_PARSER {
    char *name;                // the definition's name (owned): a path or a prefix
    CFG_PARSER_STR_FN get_str; // readers for this kind of definition
    CFG_PARSER_INT_FN get_int;
    CFG_PARSER_BOOL_FN get_bool;
    DICT_OWNER owner; // owner of the file, or of main.cf
};

// A parser for the definition name. A null or empty name is fatal. A file
// that cannot be opened gives null and errno; a main.cf definition before
// main.cf was loaded is a panic. Free with cfg_parser_free().
CFG_PARSER *cfg_parser_alloc(const char *name);

// Unregisters a loaded definition file's table (when still registered)
// and frees the parser.
void cfg_parser_free(CFG_PARSER *parser);

// The string setting, a copy that the caller frees with myfree(); null
// when defval is null and the setting is absent or empty. min and max
// bound its length.
char *cfg_get_str(const CFG_PARSER *parser, const char *name, const char *defval, int min, int max);

// The int setting (absent: defval), within min and max.
int cfg_get_int(const CFG_PARSER *parser, const char *name, int defval, int min, int max);

// The boolean setting, "yes" or "no" in any case (absent: defval): 1 or 0.
int cfg_get_bool(const CFG_PARSER *parser, const char *name, int defval);
