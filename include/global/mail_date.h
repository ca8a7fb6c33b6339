// mail_date.h - the RFC 822 date of a message.
#pragma once

#include <ctime>

// "Sat, 26 Dec 2026 18:35:54 +0100 (CET)" for when in the local time
// zone, in a buffer that the next call overwrites.
const char *mail_date(time_t when);
