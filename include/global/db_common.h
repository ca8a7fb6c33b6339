// db_common.h - query templates and domain restrictions of the table types
// that talk to outside servers.
//
// A template is text with directives: "%%" a "%", "%s" the whole key,
// "%u" the local part (the text before the last "@", or the whole key
// without "@"), "%d" the domain (the text after the last "@"), "%1" to
// "%9" the n-th label of the domain counted from the right; %S, %U and %D
// are the same as their lower-case forms. A key that lacks a part that
// the template needs yields no query. Keys are outside input: a quote
// function can put each substituted piece into the server's quoted form.
#pragma once

#include "cfg_parser.h"
#include "dict.h"
#include "match_list.h"
#include "vstring.h"

// What the templates of a table use (`flags`).
#define DB_COMMON_KEY_DOMAIN 0x01  // the key's domain or its labels
#define DB_COMMON_KEY_USER 0x02    // the key's local part
#define DB_COMMON_KEY_PARTIAL 0x10 // only part of the key

struct DB_COMMON_CTX {
    DICT *dict;         // the owning table, for messages
    MATCH_LIST *domain; // allowed domains, or null for no restriction
    int flags;          // DB_COMMON_KEY_*
    int nparts;         // the highest label index used, 0 when none
};

// Appends one substituted piece to result in the server's quoted form.
typedef void (*DB_QUOTE_FN)(DICT *dict, const char *piece, VSTRING *result);

// Parses a query template, creating the context (*ctx, owned by the table)
// on the first call and adding what this template uses. An unknown
// directive is fatal. Returns 1 when the template has a directive other
// than "%%", else 0.
int db_common_parse(DICT *dict, void **ctx, const char *format, int query);

// Reads the setting "domain" of the definition into the context that
// db_common_parse() made; a non-empty value becomes the list of allowed
// domains (a list that cannot be made is fatal).
void db_common_parse_domain(CFG_PARSER *parser, void *ctx);

// 1 when there is no domain list or the domain of addr (after its last
// "@", with something before it) is listed; 0 when it is not; the list's
// negative error when the test failed.
int db_common_check_domain(void *ctx, const char *addr);

// 0: a table built on these templates is a fixed-string table.
int db_common_dict_partial(void *ctx);

// Expands format for the lookup key value, appending to result (after a
// "," when result is not empty). key is null. quote_func, when not null,
// appends each substituted piece; otherwise pieces go in unchanged.
// Returns 1 when something was appended, 0 when value yields no query (a
// null or empty value, or a part the template needs is missing).
int db_common_expand(void *ctx, const char *format, const char *value, const char *key,
                     VSTRING *result, DB_QUOTE_FN quote_func);

// Frees the domain list and the context.
void db_common_free_ctx(void *ctx);
