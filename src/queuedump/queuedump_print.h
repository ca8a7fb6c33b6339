// queuedump_print.h - queue files and maildrop files in readable form:
// envelope records, message headers and body, each selectable, with the
// section markers between them.
#pragma once

#include <sys/types.h>

struct VSTREAM;
struct VSTRING;

// What to print.
#define QUEUEDUMP_ENVELOPE (1 << 0) // envelope records and section markers
#define QUEUEDUMP_HEADER (1 << 1)   // message headers
#define QUEUEDUMP_BODY (1 << 2)     // message body
#define QUEUEDUMP_OFFSET (1 << 3)   // each record's file offset first
#define QUEUEDUMP_DECIMAL (1 << 4)  // each record's type number first
#define QUEUEDUMP_VERBOSE (1 << 5)  // pointer and padding records too, record names of text
#define QUEUEDUMP_SECTIONS (QUEUEDUMP_ENVELOPE | QUEUEDUMP_HEADER | QUEUEDUMP_BODY)

// Results of queuedump_print().
#define QUEUEDUMP_OK 0        // printed (or not a queue file: warned and skipped)
#define QUEUEDUMP_FAILED (-1) // read error, invalid size record, bad seek or pointer

// Prints the file on in to out. Records longer than limit bytes are read
// errors (0: no limit; the record reader then grows its buffer only as
// the data arrives). Warnings name in's path. Returns QUEUEDUMP_OK, or
// QUEUEDUMP_FAILED with the reason, the text of a fatal error, in OUT:
// why; out is flushed after each record either way.
int queuedump_print(VSTREAM *in, VSTREAM *out, int flags, ssize_t limit, VSTRING *why);

// The record limit for reading fd: the size of a regular file (every
// record lies inside it), else 0.
ssize_t queuedump_limit(int fd);
