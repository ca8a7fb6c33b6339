// dir_forest.h - the hashed subdirectory prefix of a file name.
#pragma once

struct VSTRING;

// One character of path per level, each followed by "/"; levels beyond
// the end of path get "_". For "A1" and depth 3: "A/1/_/". The result is
// written into buf, or into a buffer of dir_forest's own (buf null) that
// the next such call overwrites. An empty path, a depth below 1 or a
// character that is not printable, "." or "/" is a panic.
char *dir_forest(VSTRING *buf, const char *path, int depth);
