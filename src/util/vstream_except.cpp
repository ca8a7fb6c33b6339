// vstream_except.cpp - leaving a protocol dialogue through the stream.
//
// The jump point is a C++ try block (vstream_setjmp() in the header), so
// the frames between the protocol code and the jump point unwind with
// their destructors. Like a jump buffer that saves the signal mask, the
// mask at the jump point is restored before control arrives there.
#include "msg.h"
#include "vstream.h"

#include <signal.h>

void vstream_jmp_enter(VSTREAM *stream, VSTREAM_JMP_BUF *saved) {
    if (stream->jbuf == nullptr)
        msg_panic("vstream_setjmp: stream %s has no exception buffer", VSTREAM_PATH(stream));
    *saved = *stream->jbuf;
    sigprocmask(SIG_BLOCK, nullptr, &stream->jbuf->sigmask);
    stream->jbuf->depth += 1;
}

void vstream_jmp_leave(VSTREAM *stream, const VSTREAM_JMP_BUF *saved) {
    if (stream->jbuf)
        *stream->jbuf = *saved;
}

void vstream_longjmp(VSTREAM *stream, int code) {
    if (stream->jbuf == nullptr || stream->jbuf->depth <= 0)
        msg_panic("vstream_longjmp: stream %s has no jump point", VSTREAM_PATH(stream));
    if (code == 0)
        msg_panic("vstream_longjmp: stream %s: bad code 0", VSTREAM_PATH(stream));
    sigprocmask(SIG_SETMASK, &stream->jbuf->sigmask, nullptr);
    throw vstream_exception{.stream = stream, .code = code};
}
