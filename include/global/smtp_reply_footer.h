// smtp_reply_footer.h - further lines appended to an SMTP reply.
#pragma once

#include "mac_expand.h"
#include "vstring.h"

// The default filter of expanded footer text, escaped as in main.cf: tab,
// blank and every printable ASCII character.
inline constexpr const char *DEF_FOOTER_EXPANSION_FILTER =
    "\\t\\40!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\\\]^_`"
    "abcdefghijklmnopqrstuvwxyz{|}~";

// Appends the pieces of template (split at each backslash-n) as further
// lines of the reply that starts at offset start in buffer: every existing
// line becomes a continuation line, each new line carries the first
// line's code and its enhanced status code (when it has one), and the
// piece with its $name references expanded through lookup (filter as in
// mac_expand()). A reply that ended in CR LF ends in CR LF again. Returns
// 0, or -1 when a line does not start with three digits and a blank or
// "-" (the buffer is then left as far as it was changed). A start outside
// the buffer or an empty template is a panic.
int smtp_reply_footer(VSTRING *buffer, ssize_t start, const char *template_text, const char *filter,
                      MAC_EXP_LOOKUP_FN lookup, void *context);

// The value of the "localtime" macro of reply texts: the local time now
// as "Mon dd hh:mm:ss", in a buffer that the next call overwrites. A clock
// that cannot be read is fatal.
const char *smtp_reply_localtime(void);
