// verp_sender.h - VERP sender addresses and their delimiters.
#pragma once

#include "vstring.h"

struct RECIPIENT;

// The per-recipient sender: the sender's local part, the first delimiter,
// the recipient's local part (of orig_addr, or of address when orig_addr
// is empty), then the second delimiter and the recipient's domain when it
// has one, then "@" and the sender's domain when it has one. For
// owner-list@lists, user@remote and "+=": owner-list+user=remote@lists.
// Returns buf.
VSTRING *verp_sender(VSTRING *buf, const char *delimiters, const char *sender,
                     const RECIPIENT *rcpt_info);

// Null when delims are exactly two characters that both occur in
// verp_delimiter_filter; else a static text that says what is wrong.
const char *verp_delims_verify(const char *delims);
