// msg_vstream.h - the stream log channel.
//
// Writes each message as one line, "tag: text" for information and
// "tag: label: text" for the other levels ("warning", "error", "fatal",
// "panic"), and flushes the stream after every line.
#pragma once

#include "vstream.h"

// Sets the tag and the stream (on every call) and registers the channel
// with the message layer (on the first call only). The caller keeps
// ownership of name and stream; both must stay valid.
void msg_vstream_init(const char *name, VSTREAM *stream);
