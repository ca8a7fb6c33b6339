// format_tv.h - print an elapsed time with bounded precision.
#pragma once

#include "vstring.h"

// Appends sec and usec as a decimal number with at most sig_dig (1..6)
// significant digits and at most max_dig (0..6) decimals, rounded, without
// trailing zeros in the fraction, and returns buf (terminated). sec must
// be >= 0 and usec 0..999999; any bad argument is a panic.
VSTRING *format_tv(VSTRING *buf, int sec, int usec, int sig_dig, int max_dig);
