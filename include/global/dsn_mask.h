// dsn_mask.h - the RFC 3461 NOTIFY and RET keywords and their codes.
#pragma once

// NOTIFY bits; 0 means not specified.
#define DSN_NOTIFY_NEVER (1 << 0)
#define DSN_NOTIFY_SUCCESS (1 << 1)
#define DSN_NOTIFY_FAILURE (1 << 2)
#define DSN_NOTIFY_DELAY (1 << 3)
#define DSN_NOTIFY_ANY (DSN_NOTIFY_SUCCESS | DSN_NOTIFY_FAILURE | DSN_NOTIFY_DELAY)

// A valid mask: 0, exactly NEVER, or any non-empty mix of the other three.
inline bool dsn_notify_ok(int mask) {
    return mask == 0 || mask == DSN_NOTIFY_NEVER || (mask & ~DSN_NOTIFY_ANY) == 0;
}

// The mask of a NOTIFY value (words separated by commas or white space,
// any case); 0 when the value is empty or invalid, with a warning for an
// unknown word.
int dsn_notify_mask(const char *text);

// The keywords of mask in table order joined by commas ("" for 0), in a
// buffer of the conversion's own that its next call overwrites. A bit
// outside the table is fatal.
const char *dsn_notify_str(int mask);

// RET codes; 0 means not specified.
#define DSN_RET_FULL 1
#define DSN_RET_HDRS 2

// 1 for "FULL", 2 for "HDRS" (any case), 0 for anything else.
int dsn_ret_code(const char *text);

// "FULL" or "HDRS"; any other code is a panic.
const char *dsn_ret_str(int code);
