// schedd_active_done.cpp - a message's completion chain, run when its last
// delivery entry has finished: non-delivery notices, the next batch of
// recipients, success and trace reports, expiry and delay warnings, then
// removal or deferral of the queue file.
//
// The notices are asked for without waiting; each step that asks ends the
// current call, and the service's callback runs the next step.
#include "abounce.h"
#include "deliver_flags.h"
#include "mail_open_ok.h"
#include "mail_queue.h"
#include "msg.h"
#include "schedd.h"
#include "scoped.h"
#include "vstring.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void schedd_done_check_corrupt(SCHEDD_MESSAGE *message);
void schedd_done_read_next_batch(SCHEDD_MESSAGE *message);
void schedd_done_flush_trace(SCHEDD_MESSAGE *message);
void schedd_done_expire_or_warn(SCHEDD_MESSAGE *message);
void schedd_done_finish(SCHEDD_MESSAGE *message);

bool schedd_use_verp(const SCHEDD_MESSAGE *message) {
    return message->verp_delims != nullptr && !var_verp_bounce_off;
}

// The non-delivery notice for recipients that bounced. An empty
// bounce log holds nothing to report.
bool schedd_done_flush_bounces(SCHEDD_MESSAGE *message) {
    vstring_ptr path(vstring_alloc(100));
    struct stat st;
    if (stat(mail_queue_path(path.get(), MAIL_QUEUE_BOUNCE, message->queue_id), &st) < 0)
        return false;
    if (st.st_size == 0) {
        if (unlink(vstring_str(path.get())) < 0 && errno != ENOENT)
            msg_fatal("remove %s %s: %m", MAIL_QUEUE_BOUNCE, message->queue_id);
        return false;
    }
    if (msg_verbose)
        msg_info("%s: bounce %s", message->queue_id, message->queue_name);
    auto callback = [](int status, void *context) {
        auto *msg = static_cast<SCHEDD_MESSAGE *>(context);
        msg->flags |= status;
        schedd_done_check_corrupt(msg);
    };
    if (schedd_use_verp(message))
        abounce_flush_verp(0, message->queue_name, message->queue_id, message->encoding,
                           message->sender, message->dsn_envid, message->dsn_ret,
                           message->verp_delims, callback, message);
    else
        abounce_flush(0, message->queue_name, message->queue_id, message->encoding, message->sender,
                      message->dsn_envid, message->dsn_ret, callback, message);
    return true;
}

// A file that an agent marked corrupt goes to "corrupt".
void schedd_done_check_corrupt(SCHEDD_MESSAGE *message) {
    if (message->flags != 0) {
        struct stat st;
        const char *path;
        if (mail_open_ok(message->queue_name, message->queue_id, &st, &path) == MAIL_OPEN_NO) {
            schedd_active_corrupt(message->queue_id);
            schedd_message_free(message);
            return;
        }
    }
    schedd_done_read_next_batch(message);
}

// The next batch of recipients; the chain starts over when it has
// finished, at once when it made no entry.
void schedd_done_read_next_batch(SCHEDD_MESSAGE *message) {
    if (message->rcpt_offset > 0) {
        if (schedd_message_realloc(message) == nullptr) {
            schedd_active_corrupt(message->queue_id);
            schedd_message_free(message);
            return;
        }
        if (message->refcount == 0)
            schedd_active_done(message);
        return;
    }
    schedd_done_flush_trace(message);
}

// Success and trace reports. A report once sent is not asked for
// again at a later attempt.
void schedd_done_flush_trace(SCHEDD_MESSAGE *message) {
    if ((message->tflags & (DELIVER_FLAG_USER_VERIFY | DELIVER_FLAG_RECORD)) == 0 &&
        (message->rflags & SCHEDD_READ_FLAG_NOTIFY_SUCCESS) == 0) {
        schedd_done_expire_or_warn(message);
        return;
    }
    if (msg_verbose)
        msg_info("%s: trace %s", message->queue_id, message->queue_name);
    atrace_flush(
        message->tflags, message->queue_name, message->queue_id, message->encoding, message->sender,
        message->dsn_envid, message->dsn_ret,
        [](int status, void *context) {
            auto *msg = static_cast<SCHEDD_MESSAGE *>(context);
            if (status == 0 && msg->tflags_offset > 0)
                schedd_message_kill_record(msg, msg->tflags_offset);
            msg->flags |= status;
            schedd_done_expire_or_warn(msg);
        },
        message);
}

// For a message with something left to try: return it when it has
// been queued too long, else warn about the delay when that is due.
void schedd_done_expire_or_warn(SCHEDD_MESSAGE *message) {
    if (message->flags == 0) {
        schedd_done_finish(message);
        return;
    }
    time_t now = time(nullptr);
    int lifetime = *message->sender ? var_max_queue_time : var_dsn_queue_time;
    if (now >= message->create_time + lifetime) {
        msg_info("%s: from=<%s>, status=expired, returned to sender", message->queue_id,
                 message->sender);
        // A successful return leaves nothing to retry.
        auto callback = [](int status, void *context) {
            auto *msg = static_cast<SCHEDD_MESSAGE *>(context);
            msg->flags = status;
            schedd_done_finish(msg);
        };
        if (schedd_use_verp(message))
            adefer_flush_verp(0, message->queue_name, message->queue_id, message->encoding,
                              message->sender, message->dsn_envid, message->dsn_ret,
                              message->verp_delims, callback, message);
        else
            adefer_flush(0, message->queue_name, message->queue_id, message->encoding,
                         message->sender, message->dsn_envid, message->dsn_ret, callback, message);
        return;
    }
    if (message->warn_time > 0 && now >= message->warn_time - 1) {
        if (msg_verbose)
            msg_info("%s: sending defer warning for %s", message->queue_id, message->queue_name);
        adefer_warn(
            0, message->queue_name, message->queue_id, message->encoding, message->sender,
            message->dsn_envid, message->dsn_ret,
            [](int status, void *context) {
                auto *msg = static_cast<SCHEDD_MESSAGE *>(context);
                if (status == 0)
                    schedd_message_update_warn(msg);
                schedd_done_finish(msg);
            },
            message);
        return;
    }
    schedd_done_finish(message);
}

// Something to retry goes to "deferred" with a back-off that grows
// with the message's age; anything else is removed.
void schedd_done_finish(SCHEDD_MESSAGE *message) {
    const char *myname = "schedd_active_done";
    if (message->flags != 0) {
        int delay;
        if (message->create_time <= 0) {
            delay = var_min_backoff_time;
        } else {
            long age = static_cast<long>(time(nullptr) - message->create_time);
            if (age < var_min_backoff_time)
                age = var_min_backoff_time;
            if (age > var_max_backoff_time)
                age = var_max_backoff_time;
            delay = static_cast<int>(age);
        }
        schedd_active_defer(message->queue_name, message->queue_id, MAIL_QUEUE_DEFERRED, delay);
    } else if (mail_queue_remove(message->queue_name, message->queue_id) == 0) {
        msg_info("%s: removed", message->queue_id);
    } else if (errno != ENOENT) {
        msg_fatal("%s: remove %s from %s: %m", myname, message->queue_id, message->queue_name);
    } else {
        msg_warn("%s: remove %s from %s: %m", myname, message->queue_id, message->queue_name);
    }
    schedd_message_free(message);
}

} // namespace

void schedd_active_done(SCHEDD_MESSAGE *message) {
    if (msg_verbose)
        msg_info("%s: %s", "schedd_active_done", message->queue_id);
    if (!schedd_done_flush_bounces(message))
        schedd_done_check_corrupt(message);
}
