// split_addr.h - address extensions under recipient_delimiter.
#pragma once

// Splits localpart (no domain) in place at the first delimiter: the
// delimiter becomes a NUL and the text after it is returned. No split
// (null, localpart unchanged) for postmaster, MAILER-DAEMON and the
// double-bounce sender (any case); for "owner-..." and "...-request" when
// the delimiter is "-" and owner_request_special is on; when localpart
// starts with the delimiter; or when the delimiter does not occur.
char *split_addr(char *localpart, int delimiter);

// A new copy of full with the extension removed from its local part, or
// null when delimiter is NUL or absent, or split_addr() does not split.
// OUT: *extension (when not null) a new copy of the removed extension,
// delimiter included, or null whenever the result is null. The caller
// frees both with myfree().
char *strip_addr(const char *full, char **extension, int delimiter);
