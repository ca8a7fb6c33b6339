// vstring_get_private.h - the record scanner shared by the line readers
// and readlline().
#pragma once

#include "vstream.h"
#include "vstring.h"

#include <sys/types.h>

// What ended a scan, besides the terminator byte itself.
#define VSTRING_GET_BOUND 256 // bound bytes were stored

// Appends bytes from fp up to the byte term, storing at most bound bytes.
// keep_term: term is stored and counts against the bound; else it is
// consumed without being stored, and is left unread when exactly bound
// bytes were stored. Does not terminate. Returns term when term was
// consumed, VSTREAM_EOF at end of input or error, VSTRING_GET_BOUND when
// the bound stopped the scan.
int vstring_get_append(VSTRING *vp, VSTREAM *fp, int term, ssize_t bound, bool keep_term);
