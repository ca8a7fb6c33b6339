// pickup_private.h - test seam of the pickup service; not for the program.
#pragma once

struct VSTREAM;
struct VSTRING;
struct stat;

// How pickup_file() opens a maildrop file (safe_open() by default);
// returns the previous opener.
typedef VSTREAM *(*PICKUP_OPEN_FN)(const char *path, struct stat *st, VSTRING *why);
PICKUP_OPEN_FN pickup_open_fn(PICKUP_OPEN_FN fn);
