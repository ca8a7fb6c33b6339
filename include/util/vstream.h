// vstream.h - buffered streams over open descriptors.
//
// A VSTREAM is a VBUF whose refill, make-room and reserve operations read
// from and write to a descriptor, so the byte fast paths, vbuf_read(),
// vbuf_write() and vbuf_print() work on streams unchanged. A stream reads
// and writes, switching direction on demand; a double-buffered stream keeps
// separate input and output buffers (and possibly descriptors) and writes
// pending output only when the program next needs new input.
//
// All I/O goes through replaceable functions that take a time-out. Each
// call gets the stream's time-out, or, in deadline mode, what remains of
// one budget that counts down over all reads and writes until restarted.
// Failures set flags (vstream_ferror(), vstream_feof(), vstream_ftimeout())
// and return -1 or a short count, with errno set (ETIMEDOUT for time-outs);
// no stream operation logs an I/O failure. Misuse panics.
//
// A buffer is allocated only at the first read or write, so the buffer
// size can still be changed after opening.
//
// Protocol layers leave a broken dialogue through an exception: give the
// stream an exception buffer (CA_VSTREAM_CTL_EXCEPT), run the dialogue inside
// vstream_setjmp(), and call vstream_longjmp() from the protocol code.
#pragma once

#include "check_arg.h"
#include "vbuf.h"

#include <cstdarg>
#include <signal.h>
#include <sys/time.h>
#include <sys/types.h>

// Read or write function: descriptor, buffer, length, time-out in seconds
// (0 for none), context. Returns a byte count, 0 at end of input, or -1
// with errno set (ETIMEDOUT on time-out).
typedef ssize_t (*VSTREAM_FN)(int fd, void *buf, size_t len, int timeout, void *context);

// Reaps the child of a stream that has one; the contract of waitpid().
typedef pid_t (*VSTREAM_WAITPID_FN)(pid_t pid, int *status, int options);

// The exception buffer of a stream (see vstream_setjmp()).
struct VSTREAM_JMP_BUF {
    sigset_t sigmask; // signal mask at the innermost active jump point
    int depth;        // active vstream_setjmp() frames on the stream
};

struct VSTREAM {
    VBUF buf;                      // the active buffer; its flags hold the stream flags
    int fd;                        // descriptor of the active direction
    VSTREAM_FN read_fn;            // null for a write-only stream
    VSTREAM_FN write_fn;           // null for a read-only stream
    ssize_t req_bufsize;           // requested buffer size, 4096 on opening
    void *context;                 // passed to read_fn and write_fn
    off_t offset;                  // descriptor position, valid with VSTREAM_FLAG_SEEK
    char *path;                    // file name (owned), or null
    int read_fd;                   // double-buffered: read descriptor
    int write_fd;                  // double-buffered: write descriptor
    VBUF read_buf;                 // double-buffered: saved read buffer
    VBUF write_buf;                // double-buffered: saved write buffer
    pid_t pid;                     // child process of the stream, else 0
    VSTREAM_WAITPID_FN waitpid_fn; // how that child is reaped
    int timeout;                   // seconds given to each I/O call; 0 for none
    VSTREAM_JMP_BUF *jbuf;         // exception buffer (owned), or null
    struct timeval iotime;         // monotonic time of the last I/O done with a time-out
    struct timeval time_limit;     // remaining budget in deadline mode
    unsigned long seek_serial;     // new with each vstream_fseek(), unique among streams
};

// Stream flags, in the word of the VBUF flags.
#define VSTREAM_FLAG_READ 0x100      // the active buffer holds input
#define VSTREAM_FLAG_WRITE 0x200     // the active buffer holds output (never both)
#define VSTREAM_FLAG_SEEK 0x400      // offset is valid
#define VSTREAM_FLAG_NSEEK 0x800     // the descriptor cannot seek
#define VSTREAM_FLAG_DOUBLE 0x1000   // double-buffered
#define VSTREAM_FLAG_DEADLINE 0x2000 // deadline mode

#define VSTREAM_EOF (-1)

// The standard streams on descriptors 0, 1 and 2. Standard error writes
// through a fixed 4096-byte buffer of its own; closing a standard stream
// never frees it.
extern VSTREAM vstream_fstd[3];

#define VSTREAM_IN (&vstream_fstd[0])
#define VSTREAM_OUT (&vstream_fstd[1])
#define VSTREAM_ERR (&vstream_fstd[2])

// Inline operations.
#define VSTREAM_GETC(vp) VBUF_GET(&(vp)->buf)
#define VSTREAM_PUTC(ch, vp) VBUF_PUT(&(vp)->buf, (ch))
#define VSTREAM_UNGETC(vp, ch) vbuf_unget(&(vp)->buf, (ch))
#define vstream_fileno(vp) ((vp)->fd)
#define vstream_context(vp) ((vp)->context)
#define vstream_ferror(vp) (((vp)->buf.flags & (VBUF_FLAG_ERR | VBUF_FLAG_TIMEOUT)) != 0)
#define vstream_feof(vp) (((vp)->buf.flags & VBUF_FLAG_EOF) != 0)
#define vstream_ftimeout(vp) (((vp)->buf.flags & VBUF_FLAG_TIMEOUT) != 0)
#define vstream_clearerr(vp) ((void)((vp)->buf.flags &= ~VBUF_FLAG_BAD))
#define VSTREAM_PATH(vp) ((vp)->path ? (const char *)(vp)->path : "unknown_stream")
#define vstream_fread(vp, b, n) vbuf_read(&(vp)->buf, (b), (n))
#define vstream_fwrite(vp, b, n) vbuf_write(&(vp)->buf, (b), (n))

// vstream_control() codes, each followed by the value type shown.
#define VSTREAM_CTL_END 0
#define VSTREAM_CTL_READ_FN 1         // VSTREAM_FN
#define VSTREAM_CTL_WRITE_FN 2        // VSTREAM_FN
#define VSTREAM_CTL_PATH 3            // const char *, copied
#define VSTREAM_CTL_DOUBLE 4          // no value
#define VSTREAM_CTL_READ_FD 5         // int (double-buffered streams only)
#define VSTREAM_CTL_WRITE_FD 6        // int (double-buffered streams only)
#define VSTREAM_CTL_TIMEOUT 8         // int seconds, 0 for none
#define VSTREAM_CTL_EXCEPT 9          // no value: give the stream an exception buffer
#define VSTREAM_CTL_CONTEXT 10        // void *
#define VSTREAM_CTL_DUPFD 11          // int: lowest descriptor number to use
#define VSTREAM_CTL_BUFSIZE 12        // ssize_t: raise the requested buffer size
#define VSTREAM_CTL_SWAP_FD 13        // VSTREAM *: exchange descriptors
#define VSTREAM_CTL_START_DEADLINE 14 // no value: budget of `timeout` seconds
#define VSTREAM_CTL_STOP_DEADLINE 15  // no value

// Typed list entries (see check_arg.h): vstream_control(stream,
// CA_VSTREAM_CTL_TIMEOUT(10), CA_VSTREAM_CTL_EXCEPT, CA_VSTREAM_CTL_END).
#define CA_VSTREAM_CTL_END VSTREAM_CTL_END
#define CA_VSTREAM_CTL_READ_FN(fn) VSTREAM_CTL_READ_FN, check_arg_as<VSTREAM_FN>(fn)
#define CA_VSTREAM_CTL_WRITE_FN(fn) VSTREAM_CTL_WRITE_FN, check_arg_as<VSTREAM_FN>(fn)
#define CA_VSTREAM_CTL_PATH(path) VSTREAM_CTL_PATH, check_arg_str(path)
#define CA_VSTREAM_CTL_DOUBLE VSTREAM_CTL_DOUBLE
#define CA_VSTREAM_CTL_READ_FD(fd) VSTREAM_CTL_READ_FD, check_arg_integer<int>(fd)
#define CA_VSTREAM_CTL_WRITE_FD(fd) VSTREAM_CTL_WRITE_FD, check_arg_integer<int>(fd)
#define CA_VSTREAM_CTL_TIMEOUT(sec) VSTREAM_CTL_TIMEOUT, check_arg_integer<int>(sec)
#define CA_VSTREAM_CTL_EXCEPT VSTREAM_CTL_EXCEPT
#define CA_VSTREAM_CTL_CONTEXT(ptr) VSTREAM_CTL_CONTEXT, check_arg_ptr(ptr)
#define CA_VSTREAM_CTL_DUPFD(fd) VSTREAM_CTL_DUPFD, check_arg_integer<int>(fd)
#define CA_VSTREAM_CTL_BUFSIZE(size) VSTREAM_CTL_BUFSIZE, check_arg_integer<ssize_t>(size)
#define CA_VSTREAM_CTL_SWAP_FD(other) VSTREAM_CTL_SWAP_FD, check_arg_as<VSTREAM *>(other)
#define CA_VSTREAM_CTL_START_DEADLINE VSTREAM_CTL_START_DEADLINE
#define CA_VSTREAM_CTL_STOP_DEADLINE VSTREAM_CTL_STOP_DEADLINE

// vstream_fpurge() directions.
#define VSTREAM_PURGE_READ (1 << 0)
#define VSTREAM_PURGE_WRITE (1 << 1)
#define VSTREAM_PURGE_BOTH (VSTREAM_PURGE_READ | VSTREAM_PURGE_WRITE)

// vstream_bufstat() commands.
#define VSTREAM_BST_IN_PEND 5
#define VSTREAM_BST_OUT_PEND 6

// A new stream over fd (fd >= 0, else a panic). The access mode of flags
// decides: O_RDONLY reads, O_RDWR reads and writes, O_WRONLY and any mode
// with O_APPEND write. Reading a write-only stream or writing a read-only
// one fails (-1, error flag, EBADF). Closed with vstream_fclose().
VSTREAM *vstream_fdopen(int fd, int flags);

// Opens path and wraps it, remembering a copy of path; null and errno
// when the file cannot be opened.
VSTREAM *vstream_fopen(const char *path, int flags, mode_t mode);

// Writes all pending output (for a double-buffered stream, also output
// held back while reading; its unread input is kept). A single-buffered
// stream that is reading discards its unread input, moving a seekable
// descriptor back to the logical position. 0, or -1 with an error flag.
int vstream_fflush(VSTREAM *stream);

// Flushes, closes the descriptor(s) and frees the stream (a standard
// stream is kept, without buffer). -1 when the stream had an error or
// time-out flag or a close failed, else 0. Panics on a stream that still
// has a child process.
int vstream_fclose(VSTREAM *stream);

// Like vstream_fclose(), but leaves the descriptor(s) open.
int vstream_fdclose(VSTREAM *stream);

// Code/value pairs ended by VSTREAM_CTL_END, written with the
// CA_VSTREAM_CTL_* entries; bad codes and values panic.
void vstream_control(VSTREAM *stream, int name, ...);

// Writes a NUL-terminated text; 0, or -1 when not all of it was taken.
int vstream_fputs(const char *str, VSTREAM *stream);

// Formatted output; the stream is returned, failures show in its flags.
VSTREAM *vstream_fprintf(VSTREAM *stream, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
VSTREAM *vstream_vfprintf(VSTREAM *stream, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
VSTREAM *vstream_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
VSTREAM *vstream_vprintf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Unread input bytes in the buffer (the saved read buffer of a
// double-buffered stream that is writing), and a pointer to them (null
// when there are none). The pointer is valid until the next operation.
ssize_t vstream_peek(VSTREAM *stream);
const char *vstream_peek_data(VSTREAM *stream);

// VSTREAM_BST_IN_PEND: unread input bytes; VSTREAM_BST_OUT_PEND: unwritten
// output bytes. Other commands panic.
ssize_t vstream_bufstat(VSTREAM *stream, int command);

// Moves the logical position like lseek(); the new offset, or -1 and errno
// (ESPIPE, without touching the descriptor, for a stream known not to seek).
off_t vstream_fseek(VSTREAM *stream, off_t offset, int whence);

// The logical position, or -1 and errno (a failed query marks the stream
// not seekable).
off_t vstream_ftell(VSTREAM *stream);

// Discards buffered input and/or output (VSTREAM_PURGE_*); forgets the
// cached offset. Returns 0.
int vstream_fpurge(VSTREAM *stream, int direction);

// Sizes the buffer after the TCP segment size of a network stream, so one
// buffer holds two segments. Results of the system calls: 0, or -1.
int vstream_tweak_sock(VSTREAM *stream);
int vstream_tweak_tcp(VSTREAM *stream);

// ---- Leaving a protocol dialogue through the stream ----
//
// What vstream_longjmp() throws. Only vstream_setjmp() catches it.
struct vstream_exception {
    VSTREAM *stream; // the stream whose jump point is the target
    int code;        // non-zero code given by the protocol layer
};

// Throws vstream_exception{stream, code} to the innermost vstream_setjmp()
// on this stream, after restoring the signal mask saved there. Panics when
// the stream has no exception buffer or no active jump point, or when code
// is 0.
[[noreturn]] void vstream_longjmp(VSTREAM *stream, int code);

// Internal to vstream_setjmp(): mark entry and exit of a jump point.
void vstream_jmp_enter(VSTREAM *stream, VSTREAM_JMP_BUF *saved);
void vstream_jmp_leave(VSTREAM *stream, const VSTREAM_JMP_BUF *saved);

// Sets a jump point on a stream that has an exception buffer (a panic
// otherwise) and runs body(). Returns 0 when body returns, or the code of
// a vstream_longjmp() on this stream from inside body; then the signal
// mask in force at the call is back. Exceptions for other streams pass
// through. The stream must outlive the call. Destructors of the frames
// left run normally.
//
//     switch (vstream_setjmp(stream, [&] { serve(stream); })) {
//     case 0:
//         break;
//     case NETSTRING_ERR_TIME:
//         ...
//     }
template <typename Body> int vstream_setjmp(VSTREAM *stream, Body &&body) {
    struct jump_point {
        VSTREAM *stream;
        VSTREAM_JMP_BUF saved;

        explicit jump_point(VSTREAM *s) : stream(s) { vstream_jmp_enter(stream, &saved); }

        ~jump_point() { vstream_jmp_leave(stream, &saved); }

        jump_point(const jump_point &) = delete;
        jump_point &operator=(const jump_point &) = delete;
    };

    jump_point point(stream);
    try {
        body();
    } catch (const vstream_exception &ex) {
        if (ex.stream != stream)
            throw;
        return ex.code;
    }
    return 0;
}
