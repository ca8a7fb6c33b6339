// verp_sender.h - VERP delimiters.
#pragma once

// Null when delims are exactly two characters that both occur in
// verp_delimiter_filter; else a static text that says what is wrong.
const char *verp_delims_verify(const char *delims);
