// fuzz_support.h - what every fuzz target shares: quiet logging, fatal
// errors turned into findings, and a stream that reads the input bytes.
#pragma once

#include "vstream.h"

#include <cstddef>
#include <cstdint>

// The helpers define LLVMFuzzerInitialize(), so a target defines only
// LLVMFuzzerTestOneInput(). Before the first input it arranges that:
// - messages go nowhere, unless VANTREL_FUZZ_LOG is set in the
//   environment (then to standard error, for triage);
// - msg_fatal() and msg_panic() abort at once, without the usual pause: a
//   target feeds only inputs that its code must survive, so reaching
//   either is a finding, reported with its input saved;
// - the error bound of msg_error() is lifted (a run makes millions of
//   calls).

// A read-only stream over len bytes of data (not copied: they must outlive
// the stream). Reads hand out at most a few dozen bytes each, so parsers
// meet buffer refills at every position. The stream and its descriptor
// are released with the object; a stream exception needs no clean-up.
class fuzz_stream {
public:
    fuzz_stream(const uint8_t *data, size_t len);
    ~fuzz_stream();
    fuzz_stream(const fuzz_stream &) = delete;
    fuzz_stream &operator=(const fuzz_stream &) = delete;

    VSTREAM *get() const { return stream; }

private:
    struct source {
        const uint8_t *data;
        size_t len;
        size_t pos;
    };

    static ssize_t read_some(int fd, void *buf, size_t len, int timeout, void *context);

    source input;
    VSTREAM *stream;
};

// A seekable read-write stream over an empty memory file (path name),
// for targets whose parser seeks; the caller closes it.
VSTREAM *fuzz_memory_file(const char *name);
