// fold_addr.h - lower-case parts of an address.
#pragma once

// Folding bits.
#define FOLD_OPT_USER (1 << 0) // the local part (before the last "@")
#define FOLD_OPT_HOST (1 << 1) // the domain (after the last "@")

// Lower-cases the parts of addr that flags name, in place; without an "@"
// the whole address is the local part. Returns addr.
char *fold_addr(char *addr, int flags);
