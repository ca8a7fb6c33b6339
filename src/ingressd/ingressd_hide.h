// ingressd_hide.h - client lines as they may be logged or recorded.
#pragma once

// The line with AUTH secrets hidden: an AUTH command keeps its first two
// words followed by "(hidden)"; with hidden set (a line of an AUTH
// exchange) the whole line is "(hidden)". Other lines are returned as is.
// The result may be a static buffer, overwritten by the next call.
const char *ingressd_hide_secrets(const char *line, int hidden);
