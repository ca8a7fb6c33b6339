// exact_reply.h - replies of the NUL-delimited attribute form that must
// hold exactly the expected attributes.
//
// The reader stops at an unexpected attribute only while it still wants
// one, so an extra attribute after the last wanted one would pass, and
// its bytes would wait in the stream as the start of the next reply. So
// the reply is read with EXACT_REPLY_FLAGS, which leaves its end marker,
// and exact_reply_ends() then takes that marker, which must follow at
// once (an empty name: a single null byte).
#pragma once

#include "attr.h"
#include "vstream.h"

constexpr int EXACT_REPLY_FLAGS = ATTR_FLAG_STRICT | ATTR_FLAG_MORE;

inline bool exact_reply_ends(VSTREAM *stream) {
    return VSTREAM_GETC(stream) == 0;
}
