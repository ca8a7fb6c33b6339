// cleanup_api.cpp - one message from open to completion: create the queue
// file, take the request flags, complete or abandon the file.
#include "cleanup.h"
#include "mail_flow.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_queue.h"
#include "mail_stream.h"
#include "msg.h"
#include "mymalloc.h"
#include "remove.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <unistd.h>

char *cleanup_path;
char *cleanup_trace_path;

namespace {

// The errors for which a rejected message is not returned.
constexpr int CLEANUP_STAT_NO_BOUNCE =
    CLEANUP_STAT_DEFER | CLEANUP_STAT_RCPT | CLEANUP_STAT_WRITE | CLEANUP_STAT_BAD;

void forget(char *&path) {
    if (path) {
        myfree(path);
        path = nullptr;
    }
}

// Removes a per-message log left by an earlier file with the same id.
void remove_spurious_log(const char *queue_id, const char *log_queue) {
    VSTRING *path = vstring_alloc(100);

    if (unlink(mail_queue_path(path, log_queue, queue_id)) == 0)
        msg_info("%s: removed spurious %s log", queue_id, log_queue);
    else if (errno != ENOENT)
        msg_fatal("%s: remove %s log: %m", queue_id, log_queue);
    vstring_free(path);
}

} // namespace

CLEANUP_STATE *cleanup_open(VSTREAM *src) {
    CLEANUP_STATE *state = cleanup_state_alloc(src);

    state->handle = mail_stream_file(MAIL_QUEUE_INCOMING, MAIL_CLASS_PUBLIC, var_queue_service, 0);
    state->dst = state->handle->stream;
    cleanup_path = mystrdup(VSTREAM_PATH(state->dst));
    state->queue_id = mystrdup(state->handle->id);
    if (msg_verbose)
        msg_info("cleanup_open: open %s", cleanup_path);
    for (const char *log_queue : {MAIL_QUEUE_DEFER, MAIL_QUEUE_BOUNCE, MAIL_QUEUE_TRACE})
        remove_spurious_log(state->queue_id, log_queue);
    return state;
}

void cleanup_control(CLEANUP_STATE *state, int flags) {
    state->flags = flags;
    state->err_mask = (flags & CLEANUP_FLAG_BOUNCE) ? CLEANUP_STAT_MASK_INCOMPLETE : ~0;
}

int cleanup_flush(CLEANUP_STATE *state) {
    if (CLEANUP_OUT_OK(state)) {
        if (state->rcpt_count == 0)
            state->errs |= CLEANUP_STAT_RCPT;
        if ((state->flags & CLEANUP_FLAG_END_SEEN) == 0)
            state->errs |= CLEANUP_STAT_BAD;
    }
    if (state->flags & CLEANUP_FLAG_DISCARD)
        state->errs = 0;

    // All filter edits precede the finish step: a file that a reader can
    // take holds every edit.
    if (cleanup_milter_may_act(state)) {
        if (state->milters) {
            cleanup_milter_inspect(state, state->milters);
        } else if (cleanup_milter_own(state)) {
            cleanup_milter_emul_data(state, cleanup_milters);
            if (cleanup_milter_may_act(state))
                cleanup_milter_inspect(state, cleanup_milters);
        }
    }

    if (CLEANUP_OUT_OK(state))
        cleanup_final(state);

    // A rejected message whose copy is complete (or cut short only by the
    // size limit) goes back to its sender, when the client asked for it.
    if (state->errs != 0 && (state->errs & CLEANUP_STAT_NO_BOUNCE) == 0 &&
        state->sender != nullptr && (state->flags & CLEANUP_FLAG_BOUNCE))
        cleanup_bounce(state);

    if (state->errs == 0 && (state->flags & CLEANUP_FLAG_DISCARD) == 0) {
        if (state->flags & CLEANUP_FLAG_HOLD) {
            myfree(state->queue_name);
            state->queue_name = mystrdup(MAIL_QUEUE_HOLD);
            mail_stream_ctl(state->handle, CA_MAIL_STREAM_CTL_QUEUE(MAIL_QUEUE_HOLD),
                            CA_MAIL_STREAM_CTL_CLASS(nullptr), CA_MAIL_STREAM_CTL_SERVICE(nullptr),
                            CA_MAIL_STREAM_CTL_END);
            forget(cleanup_path);
            cleanup_path = mystrdup(VSTREAM_PATH(state->handle->stream));
            (void)mail_flow_put(1);
        }
        state->errs = mail_stream_finish(state->handle, nullptr);
    } else {
        mail_stream_cleanup(state->handle);
    }
    state->handle = nullptr;
    state->dst = nullptr;

    if (state->errs != 0 || (state->flags & CLEANUP_FLAG_DISCARD)) {
        if (cleanup_trace_path)
            (void)REMOVE(cleanup_trace_path);
        if (cleanup_path && REMOVE(cleanup_path) != 0 && errno != ENOENT)
            msg_warn("remove %s: %m", cleanup_path);
    }
    forget(cleanup_path);
    forget(cleanup_trace_path);
    return state->errs;
}

void cleanup_free(CLEANUP_STATE *state) {
    cleanup_milter_state_free(state);
    if (state->handle)
        mail_stream_cleanup(state->handle);
    cleanup_state_free(state);
}

void cleanup_sig(int sig) {
    // A second entry (a signal during the fatal-exit clean-up) returns.
    if (signal(SIGTERM, SIG_IGN) == SIG_IGN)
        return;
    if (cleanup_trace_path) {
        (void)REMOVE(cleanup_trace_path);
        cleanup_trace_path = nullptr;
    }
    if (cleanup_path) {
        (void)REMOVE(cleanup_path);
        cleanup_path = nullptr;
    }
    if (sig)
        _exit(sig);
}

void cleanup_all(void) {
    cleanup_sig(0);
}
