// conv_time.h - time values with a unit letter, as written in main.cf.
#pragma once

// Converts a non-negative decimal number followed by at most one unit
// letter (s, m, h, d or w; def_unit when there is none) into seconds.
// Returns 1 and stores the seconds in OUT: *seconds, or 0 for an empty or
// malformed text, an unknown unit, or a value whose seconds do not fit
// well inside an int (the value must be below INT_MAX / unit seconds).
int conv_time(const char *strval, int *seconds, int def_unit);
