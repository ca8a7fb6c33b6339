// int_filt.h - which internally generated mail goes through the content
// filters (internal_mail_filter_classes).
#pragma once

#define INT_FILT_MASK_NONE 0
#define INT_FILT_MASK_NOTIFY 0x2 // "notify": postmaster notices
#define INT_FILT_MASK_BOUNCE 0x4 // "bounce": delivery status notices

// The cleanup flags for a message of the internal class: header and body
// checks plus milters (0x42) when the class is configured, else 0. An
// unknown word in the parameter is fatal; a value that yields no bits is
// a warning and gives 0.
int int_filt_flags(int mail_class);
