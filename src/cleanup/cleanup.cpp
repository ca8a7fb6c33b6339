// cleanup - the service that writes every new queue file. One client
// connection carries one message as queue-file records; the answer is a
// status and a reason.
#include "cleanup.h"

#include "attr.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "msg.h"
#include "record.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <csignal>
#include <cstdlib>

namespace {

// The longest record a client may send: a longer one makes the message
// too big (no limit when message_size_limit is 0).
ssize_t record_limit(void) {
    return var_message_limit > 0 ? (ssize_t)var_message_limit : 0;
}

// Reads the client's records into the handlers while output is OK.
// Returns the type of the last record read.
int copy_records(CLEANUP_STATE *state, VSTREAM *src, VSTRING *buf) {
    int type;

    do {
        type = rec_get_raw(src, buf, record_limit(), REC_FLAG_NONE);
        if (type < 0) {
            if (type == REC_TYPE_ERROR && !vstream_feof(src) && !vstream_ferror(src) &&
                record_limit() > 0) {
                msg_warn("%s: record exceeds message size limit", state->queue_id);
                state->errs |= CLEANUP_STAT_SIZE;
                return REC_TYPE_NORM; // drain the rest
            }
            state->errs |= CLEANUP_STAT_BAD;
            return type;
        }
        if (type == REC_TYPE_PTR || type == REC_TYPE_DTXT) {
            msg_warn("%s: record type %d not allowed - discarding this message", state->queue_id,
                     type);
            state->errs |= CLEANUP_STAT_BAD;
            return type;
        }
        state->action(state, type, vstring_str(buf), (ssize_t)VSTRING_LEN(buf));
    } while (type != REC_TYPE_END && CLEANUP_OUT_OK(state));
    return type;
}

// Reads and drops what is left of the message.
void drain_records(CLEANUP_STATE *state, VSTREAM *src, VSTRING *buf) {
    int type;

    while ((type = rec_get_raw(src, buf, record_limit(), REC_FLAG_NONE)) != REC_TYPE_END) {
        if (type == REC_TYPE_EOF)
            break;
        if (type == REC_TYPE_ERROR && (vstream_feof(src) || vstream_ferror(src)))
            break;
        // Handed-over filter connections are taken so that they are closed.
        if (type == REC_TYPE_MILT_COUNT && alldig(vstring_str(buf)))
            cleanup_milter_receive(state, atoi(vstring_str(buf)));
    }
}

void cleanup_service(VSTREAM *src, char *, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);

    VSTRING *buf = vstring_alloc(100);
    CLEANUP_STATE *state = cleanup_open(src);
    int flags = 0;

    attr_print0(src, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_QUEUEID, state->queue_id),
                ATTR_TYPE_END);
    if (attr_scan0(src, ATTR_FLAG_STRICT, RECV_ATTR_INT(MAIL_ATTR_FLAGS, &flags), ATTR_TYPE_END) !=
        1) {
        state->errs |= CLEANUP_STAT_BAD;
        flags = 0;
    }
    cleanup_control(state, flags);

    int last = REC_TYPE_ERROR;
    if (CLEANUP_OUT_OK(state)) {
        last = copy_records(state, src, buf);
        if (last != REC_TYPE_END && last >= 0)
            drain_records(state, src, buf);
    }
    if (vstream_ftimeout(src))
        msg_warn("%s: read timeout on %s", state->queue_id, VSTREAM_PATH(src));

    int status = cleanup_flush(state);
    const char *reason = state->reason ? state->reason : "";
    if ((state->flags & CLEANUP_FLAG_SMTP_REPLY) && state->smtp_reply)
        reason = state->smtp_reply;
    attr_print0(src, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status),
                SEND_ATTR_STR(MAIL_ATTR_WHY, reason), ATTR_TYPE_END);
    (void)vstream_fflush(src);
    cleanup_free(state);
    vstring_free(buf);
}

void cleanup_sigterm(int sig) {
    cleanup_sig(sig);
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGTERM, cleanup_sigterm);
    msg_cleanup(cleanup_all);
    single_server_main(
        argc, argv, cleanup_service, CA_MAIL_SERVER_INT_TABLE(cleanup_int_table),
        CA_MAIL_SERVER_BOOL_TABLE(cleanup_bool_table), CA_MAIL_SERVER_STR_TABLE(cleanup_str_table),
        CA_MAIL_SERVER_TIME_TABLE(cleanup_time_table), CA_MAIL_SERVER_PRE_INIT(cleanup_pre_jail),
        CA_MAIL_SERVER_POST_INIT(cleanup_post_jail), CA_MAIL_SERVER_PRE_ACCEPT(cleanup_pre_accept),
        CA_MAIL_SERVER_IN_FLOW_DELAY, CA_MAIL_SERVER_UNLIMITED, CA_MAIL_SERVER_END);
}
