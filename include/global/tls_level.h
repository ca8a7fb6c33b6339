// tls_level.h - names of the TLS security levels.
//
// Looked up with name_code(tls_level_table, NAME_CODE_FLAG_EXACT_CASE, word):
// the level words are lower case only, anything else is TLS_LEV_INVALID.
#pragma once

#include "name_code.h"

#define TLS_LEV_INVALID (-2)
#define TLS_LEV_NONE 0
#define TLS_LEV_MAY 1
#define TLS_LEV_ENCRYPT 2
#define TLS_LEV_FPRINT 3
#define TLS_LEV_VERIFY 4
#define TLS_LEV_SECURE 5

extern const NAME_CODE tls_level_table[];

// The level of a word, or TLS_LEV_INVALID; case matters.
int tls_level_lookup(const char *word);
