// msg.cpp - diagnostics at five levels, handed to every registered channel.
//
// A message is formatted once into one shared buffer, made printable and
// passed to each channel in registration order. Two flags drop messages
// logged from inside a channel (or a signal handler that logs) instead of
// recursing.
#include "msg.h"

#include "msg_private.h"
#include "msg_vstream.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vbuf_print.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int msg_verbose = 0;

namespace {

// Level actions.
int msg_exiting;
int msg_fatal_exit_status = 1;
MSG_CLEANUP_FN msg_cleanup_fn;
int msg_error_count;
int msg_error_bound = 13;
unsigned msg_exit_pause_sec = 1;

// Channels.
MSG_OUTPUT_FN *msg_output_fn;
int msg_output_fn_count;
VSTRING *msg_buffer;
bool msg_vprintf_lock;
bool msg_text_lock;

VSTRING *msg_text_buffer() {
    if (msg_buffer == nullptr)
        msg_buffer = vstring_alloc(100);
    return msg_buffer;
}

// Programs that never registered a channel still get their messages.
void msg_default_channel() {
    if (msg_output_fn_count == 0)
        msg_vstream_init("unknown", VSTREAM_ERR);
}

// Fatal and panic log only once: a fatal error raised by the clean-up
// hook or a channel just ends the process.
bool msg_first_exit() {
    return msg_exiting++ == 0;
}

// Last words of a fatal or panic call made while a message is being
// emitted (the formatter refused a directive, a channel failed): the
// shared buffer is busy, so the text is formatted on the stack by the C
// library and handed straight to every channel. The process ends right
// after, so the interrupted message is never resumed.
void msg_last_words(int level, const char *fmt, va_list ap) {
    char text[2048];

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(text, sizeof(text), fmt, ap);
#pragma GCC diagnostic pop
    printable(text, '?');
    for (int i = 0; i < msg_output_fn_count; i++)
        msg_output_fn[i](level, text);
}

// Emits the message of a fatal or panic call, through the stack when the
// shared buffer is in use.
__attribute__((format(printf, 2, 0))) void msg_exit_message(int level, const char *fmt,
                                                            va_list ap) {
    if (msg_vprintf_lock || msg_text_lock)
        msg_last_words(level, fmt, ap);
    else
        msg_vprintf(level, fmt, ap);
}

} // namespace

void msg_output(MSG_OUTPUT_FN fn) {
    msg_text_buffer();
    ssize_t size = static_cast<ssize_t>(sizeof(*msg_output_fn)) * (msg_output_fn_count + 1);
    msg_output_fn = static_cast<MSG_OUTPUT_FN *>(msg_output_fn ? myrealloc(msg_output_fn, size)
                                                               : mymalloc(size));
    msg_output_fn[msg_output_fn_count++] = fn;
}

void msg_vprintf(int level, const char *fmt, va_list ap) {
    int saved_errno = errno;

    if (msg_vprintf_lock)
        return;
    msg_vprintf_lock = true;
    msg_default_channel();
    VSTRING *buf = msg_text_buffer();
    VSTRING_RESET(buf);
    vbuf_print(&buf->vbuf, percentm(fmt, saved_errno), ap);
    VSTRING_TERMINATE(buf);
    msg_text(level, vstring_str(buf));
    msg_vprintf_lock = false;
    errno = saved_errno;
}

void msg_printf(int level, const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    msg_vprintf(level, fmt, ap);
    va_end(ap);
}

void msg_text(int level, const char *text) {
    if (msg_text_lock)
        return;
    msg_text_lock = true;
    msg_default_channel();
    VSTRING *buf = msg_text_buffer();
    if (text != vstring_str(buf))
        vstring_strcpy(buf, text);
    printable(vstring_str(buf), '?');
    for (int i = 0; i < msg_output_fn_count; i++)
        msg_output_fn[i](level, vstring_str(buf));
    msg_text_lock = false;
}

char *percentm(const char *fmt, int err) {
    static VSTRING *buf;

    if (buf == nullptr)
        buf = vstring_alloc(100);
    VSTRING_RESET(buf);
    for (const char *cp = fmt; *cp; cp++) {
        if (*cp != '%') {
            VSTRING_ADDCH(buf, *cp);
        } else if (cp[1] == 'm') {
            vstring_strcat(buf, strerror(err));
            cp++;
        } else {
            VSTRING_ADDCH(buf, '%');
            if (cp[1] == 0)
                break;
            VSTRING_ADDCH(buf, *++cp);
        }
    }
    VSTRING_TERMINATE(buf);
    return vstring_str(buf);
}

void vmsg_info(const char *fmt, va_list ap) {
    msg_vprintf(MSG_INFO, fmt, ap);
}

void vmsg_warn(const char *fmt, va_list ap) {
    msg_vprintf(MSG_WARN, fmt, ap);
}

void vmsg_error(const char *fmt, va_list ap) {
    msg_vprintf(MSG_ERROR, fmt, ap);
    if (++msg_error_count >= msg_error_bound)
        msg_fatal("too many errors - program terminated");
}

void vmsg_fatal_status(int status, const char *fmt, va_list ap) {
    if (msg_first_exit()) {
        msg_exit_message(MSG_FATAL, fmt, ap);
        if (msg_cleanup_fn)
            msg_cleanup_fn();
    }
    sleep(msg_exit_pause_sec);
    _exit(status);
}

void vmsg_fatal(const char *fmt, va_list ap) {
    vmsg_fatal_status(msg_fatal_exit_status, fmt, ap);
}

void vmsg_panic(const char *fmt, va_list ap) {
    if (msg_first_exit())
        msg_exit_message(MSG_PANIC, fmt, ap);
    sleep(msg_exit_pause_sec);
    abort();
}

void msg_info(const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    vmsg_info(fmt, ap);
    va_end(ap);
}

void msg_warn(const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    vmsg_warn(fmt, ap);
    va_end(ap);
}

void msg_error(const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    vmsg_error(fmt, ap);
    va_end(ap);
}

void msg_fatal(const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    vmsg_fatal(fmt, ap);
}

void msg_fatal_status(int status, const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    vmsg_fatal_status(status, fmt, ap);
}

void msg_panic(const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    vmsg_panic(fmt, ap);
}

int msg_fatal_default_status(int status) {
    int previous = msg_fatal_exit_status;
    msg_fatal_exit_status = status;
    return previous;
}

MSG_CLEANUP_FN msg_cleanup(MSG_CLEANUP_FN fn) {
    MSG_CLEANUP_FN previous = msg_cleanup_fn;
    msg_cleanup_fn = fn;
    return previous;
}

int msg_error_limit(int limit) {
    int previous = msg_error_bound;
    msg_error_bound = limit;
    return previous;
}

void msg_error_clear(void) {
    msg_error_count = 0;
}

unsigned msg_exit_pause(unsigned seconds) {
    unsigned previous = msg_exit_pause_sec;
    msg_exit_pause_sec = seconds;
    return previous;
}

void msg_rate_delay(time_t *stamp, int delay, void (*log_fn)(const char *, ...), const char *fmt,
                    ...) {
    if (delay < 0)
        msg_panic("%s: bad message rate delay: %d", "msg_rate_delay", delay);

    if (msg_verbose == 0 && delay > 0) {
        // The wall clock: the event loop's cached time stands still in a
        // program whose loop is not running.
        time_t now = time(nullptr);
        if (*stamp > now - delay)
            return;
        *stamp = now;
    }

    va_list ap;
    va_start(ap, fmt);
    VSTRING *text = vstring_alloc(100);
    vstring_vsprintf(text, fmt, ap);
    va_end(ap);
    log_fn("%s", vstring_str(text));
    vstring_free(text);
}
