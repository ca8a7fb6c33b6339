// dropq_copy.h - what a local user may put into a maildrop file: the
// record order and types of the posting protocol and the attribute
// records that pass, copied from the client's stream into the file.
//
// The file holds the envelope segment (ended by M), the content segment
// (N and L, ended by X) and the extracted segment (A and R, ended by E).
// Records are copied unchanged, except that attribute records are parsed
// and written again as name=value, or dropped with a warning.
#pragma once

#include <sys/types.h>

struct VSTREAM;

// How a copy ended.
#define DROPQ_COPY_DONE 0        // the end record was copied
#define DROPQ_COPY_EOF 1         // the input ended before the end record
#define DROPQ_COPY_MALFORMED 2   // a malformed record (bad length, over the limit)
#define DROPQ_COPY_UNEXPECTED 3  // a record type the current segment does not allow
#define DROPQ_COPY_WRITE_ERROR 4 // a write failed; the input was read to its end

struct DROPQ_COPY {
    int result;      // DROPQ_COPY_*
    int bad_type;    // the refused type (DROPQ_COPY_UNEXPECTED)
    int write_errno; // errno of the failed write (DROPQ_COPY_WRITE_ERROR)
    int senders;     // S records seen
    int recipients;  // R records seen
};

// Copies records from in (read with limit_bytes as the data limit) to
// out until the end record, the end of input or an error. Warnings about
// dropped attribute records name uid.
DROPQ_COPY dropq_copy(VSTREAM *in, VSTREAM *out, long uid, ssize_t limit_bytes);

// Whether the attribute name=value may pass into a maildrop file.
bool dropq_attr_allowed(const char *name, const char *value);
