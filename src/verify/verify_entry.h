// verify_entry.h - the cache value of the address verification service:
// "status:probed:updated:text" (status, probe time and update time in
// seconds since the epoch, then the reason), and the cache key of an
// address.
#pragma once

#include <ctime>

struct VSTRING;

struct VERIFY_ENTRY {
    int status;       // ADDR_STATUS_*
    long probed;      // last probe sent, 0 for none
    long updated;     // last result stored, 0 for none
    const char *text; // points into the parsed value
};

// Parses value; returns 0, or -1 when it is not a valid entry (a field
// that is not all digits, a status above 3, or neither time set).
int verify_entry_parse(const char *value, VERIFY_ENTRY *entry);

// Formats an entry into buf; returns the text of buf.
const char *verify_entry_format(VSTRING *buf, int status, long probed, long updated,
                                const char *text);

// The leading decimal number of a stored value (0 without one).
long verify_entry_leading_status(const char *value);

// The cache key of an address: every ":" as "_". Returns the text of buf.
const char *verify_entry_key(VSTRING *buf, const char *addr);
