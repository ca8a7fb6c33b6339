// tok822.h - RFC 822 address text as token trees.
//
// A tree is a doubly linked list of tokens in which every address is a
// container token (TOK822_T_ADDRESS) whose sub-list holds the address's
// own tokens. Every token and its text belong to the tree, which is freed
// as a whole with tok822_free_tree(). Operations that take a list take its
// first token and follow `next` to the end.
#pragma once

#include "vstring.h"

struct RESOLVE_REPLY;

struct TOK822 {
    int type;      // an operator character, or TOK822_T_*
    VSTRING *vstr; // text of atoms, quoted strings, comments, literals; else null
    TOK822 *prev;  // previous token in this list, null at the head
    TOK822 *next;  // next token in this list, null at the tail
    TOK822 *head;  // first token of the sub-list (containers)
    TOK822 *tail;  // last token of the sub-list
    TOK822 *owner; // container whose sub-list holds this token; null at top level
};

// Token types: below 256 the type is the operator character itself.
#define TOK822_T_ATOM 256    // atom, escapes removed
#define TOK822_T_QUOTED 257  // quoted-string content, escapes removed
#define TOK822_T_COMMENT 258 // the whole comment, parentheses included
#define TOK822_T_LITERAL 259 // domain-literal content, escapes removed
#define TOK822_T_ADDRESS 260 // container of one address
#define TOK822_T_GROUP 261   // the colon that starts a named group

// Output options of tok822_internalize() and tok822_externalize().
#define TOK822_OUT_RESET (1 << 0)     // empty the output first
#define TOK822_OUT_TERMINATE (1 << 1) // NUL-terminate the output
#define TOK822_OUT_NEWLINE (1 << 2)   // a newline, not a space, after a comma
#define TOK822_OUT_TRIM (1 << 3)      // external form: shorten overlong phrases

typedef int (*TOK822_ACTION)(TOK822 *tp);

// A new unlinked token. Atoms, quoted strings, comments and literals get a
// string holding strval (empty when null); other types get none.
TOK822 *tok822_alloc(int type, const char *strval);
// Frees one token and its text; returns null.
TOK822 *tok822_free(TOK822 *tp);

// Insert the list that starts at t2 after (before) t1; the inserted tokens
// get t1's owner. Return the last inserted token.
TOK822 *tok822_append(TOK822 *t1, TOK822 *t2);
TOK822 *tok822_prepend(TOK822 *t1, TOK822 *t2);
// Break the link to the predecessor (successor); return it, or null.
TOK822 *tok822_cut_before(TOK822 *tp);
TOK822 *tok822_cut_after(TOK822 *tp);
// Removes tp from its list and joins its neighbours; returns the former
// predecessor or null.
TOK822 *tok822_unlink(TOK822 *tp);

// Append (prepend) the list t2 to t1's sub-list. Into an empty sub-list,
// t2 becomes the head and the tokens after it get t1 as owner while t2
// keeps its own. sub_append returns the new tail, sub_prepend the last
// inserted token.
TOK822 *tok822_sub_append(TOK822 *t1, TOK822 *t2);
TOK822 *tok822_sub_prepend(TOK822 *t1, TOK822 *t2);
// t1 keeps the tokens of its sub-list before (after) t2; returns the
// first token of the part cut off (keep_after) or its last (keep_before).
// The caller owns the part cut off.
TOK822 *tok822_sub_keep_before(TOK822 *t1, TOK822 *t2);
TOK822 *tok822_sub_keep_after(TOK822 *t1, TOK822 *t2);

// Frees tp, every token after it and all their sub-lists; returns null.
TOK822 *tok822_free_tree(TOK822 *tp);

// Calls action for each token of the list (of that type, unless type is
// 0) until one returns non-zero; returns that value or 0.
int tok822_apply(TOK822 *tree, int type, TOK822_ACTION action);
// The tokens of the list (of that type, unless type is 0) in a new array
// ended by a null pointer; the caller frees the array with myfree().
TOK822 **tok822_grep(TOK822 *tree, int type);
// First token of type op walking forward (backward) from tp, or null.
TOK822 *tok822_find_type(TOK822 *head, int op);
TOK822 *tok822_rfind_type(TOK822 *tail, int op);

// Lexical analysis only: a flat token list, or null when str holds no
// token; OUT: *tailp (when not null) its last token. A positive limit
// stops scanning after that many tokens, silently.
TOK822 *tok822_scan_limit(const char *str, TOK822 **tailp, int tok_count_limit);
// Scan and group into addresses: the top-level list, or null when str
// holds no token. Never rejects text: callers judge the result. Callers
// that parse headers pass var_token_limit.
TOK822 *tok822_parse_limit(const char *str, int tok_count_limit);
// A new address container holding the flat scan of all of addr.
TOK822 *tok822_scan_addr(const char *addr);

// Write the list starting at tree into vp (internal form: quotes and
// escapes removed; external form: quoted for a header). Return vp.
VSTRING *tok822_internalize(VSTRING *vp, TOK822 *tree, int flags);
VSTRING *tok822_externalize(VSTRING *vp, TOK822 *tree, int flags);

// Replaces the sub-list of the address container addr by the rewriting
// service's answer in the context how; returns addr.
TOK822 *tok822_rewrite(TOK822 *addr, const char *how);
// Resolves the address container addr for sender into reply.
void tok822_resolve_from(const char *sender, TOK822 *addr, RESOLVE_REPLY *reply);
