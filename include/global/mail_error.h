// mail_error.h - the error classes named by notify_classes.
#pragma once

#define MAIL_ERROR_POLICY (1 << 0)
#define MAIL_ERROR_PROTOCOL (1 << 1)
#define MAIL_ERROR_BOUNCE (1 << 2)
#define MAIL_ERROR_SOFTWARE (1 << 3)
#define MAIL_ERROR_RESOURCE (1 << 4)
#define MAIL_ERROR_2BOUNCE (1 << 5)
#define MAIL_ERROR_DELAY (1 << 6)
#define MAIL_ERROR_DATA (1 << 7)

// The class bits of the words in text (separators blank, comma, tab, CR,
// LF); context names the setting in messages. An unknown word is fatal.
int mail_error_masks(const char *context, const char *text);
