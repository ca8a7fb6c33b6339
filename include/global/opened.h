// opened.h - the log line of a message that enters the queue.
#pragma once

#include <cstdarg>

// Logs "queue_id: from=<sender>, size=..., nrcpt=..." at info level, with
// the formatted text in parentheses after it unless that text is empty.
void opened(const char *queue_id, const char *sender, long size, int nrcpt, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void vopened(const char *queue_id, const char *sender, long size, int nrcpt, const char *format,
             va_list ap) __attribute__((format(printf, 5, 0)));
