// memory_stream.h - streams over bytes for the unit tests: what a writer
// puts on a stream, and a stream that delivers given bytes.
#pragma once

#include "vstream.h"

#include <functional>
#include <string>

// The bytes that write() puts on a stream (its path is "test_output").
std::string written_by(const std::function<void(VSTREAM *)> &write);

// A read-only stream (path "test_input") that delivers bytes, then end of
// input; the caller closes it. A memory file holds more than a pipe would
// before anyone reads.
VSTREAM *stream_of(const std::string &bytes);
