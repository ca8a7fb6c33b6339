// mbox_conf.h - mailbox lock styles and the words that name them.
#pragma once

struct ARGV;

// Lock style bits.
#define MBOX_STYLE_FLOCK (1 << 0)   // kernel lock of the flock kind
#define MBOX_STYLE_FCNTL (1 << 1)   // kernel lock of the fcntl kind
#define MBOX_STYLE_DOTLOCK (1 << 2) // lock file: the mailbox path with ".lock"
#define MBOX_STYLE_DOTLOCK_SOFT                                                                    \
    (1 << 3) // with DOTLOCK: a lock file that cannot be made is a warning

// The style bits named by the list string ("fcntl", "dotlock"; separated by
// commas and white space). An unknown word is fatal.
int mbox_lock_mask(const char *string);

// A new vector of the style words that can be configured, in table order;
// the caller frees it with argv_free().
ARGV *mbox_lock_names(void);
