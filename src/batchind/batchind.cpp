// batchind - the QMQP server. Trusted clients hand over one message per
// connection; it goes into the queue through the cleanup service, and the
// client learns the outcome from one status netstring.
#include "batchind.h"

#include "attr.h"
#include "cleanup_user.h"
#include "debug_peer.h"
#include "inet_proto.h"
#include "input_transp.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "mail_stream.h"
#include "match_list.h"
#include "match_parent_style.h"
#include "msg.h"
#include "mymalloc.h"
#include "netstring.h"
#include "rec_type.h"
#include "record.h"

namespace {

// The cleanup features a QMQP message gets. Without bad-mail bounces a
// rejected message goes back to the client, not to its sender.
constexpr int BATCHIND_CLEANUP_FLAGS =
    CLEANUP_FLAG_FILTER | CLEANUP_FLAG_BCC_OK | CLEANUP_FLAG_MAP_OK | CLEANUP_FLAG_MILTER;

MATCH_LIST *batchind_clients;
int batchind_input_transp;

// Opens the cleanup stream and writes the first records. Failing to reach the service is fatal:
// the process ends, and the client loses its connection without a status.
void batchind_open_file(BATCHIND_STATE *state) {
    int flags = input_transp_cleanup(BATCHIND_CLEANUP_FLAGS, batchind_input_transp);

    state->dest = mail_stream_service(MAIL_CLASS_PUBLIC, var_cleanup_service);
    if (state->dest == nullptr ||
        attr_print0(state->dest->stream, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_FLAGS, flags),
                    ATTR_TYPE_END) != 0)
        msg_fatal("unable to connect to the %s %s service", MAIL_CLASS_PUBLIC, var_cleanup_service);
    state->cleanup = state->dest->stream;
    // An own copy, since the id is still logged after batchind_close_file has given up dest.
    state->queue_id = mystrdup(state->dest->id);
    msg_info("%s: client=%s", state->queue_id, state->namaddr);
    rec_fprintf(state->cleanup, REC_TYPE_TIME, "%ld %ld",
                static_cast<long>(state->arrival_time.tv_sec),
                static_cast<long>(state->arrival_time.tv_usec));
    if (*var_filter_xport)
        rec_fputs(state->cleanup, REC_TYPE_FILT, var_filter_xport);
}

// Completes the file only when all went well; an unfinished one is
// abandoned, and the cleanup service removes it.
void batchind_close_file(BATCHIND_STATE *state) {
    // The status is tested twice because ending the file can itself fail. The stream's error flag
    // also catches earlier writes whose results went unchecked, such as the attributes and the
    // Received header.
    if (state->err == 0) {
        if (vstream_ferror(state->cleanup) || rec_fputs(state->cleanup, REC_TYPE_XTRA, "") < 0 ||
            rec_fputs(state->cleanup, REC_TYPE_END, "") < 0 || vstream_fflush(state->cleanup))
            state->err |= CLEANUP_STAT_WRITE;
    }
    if (state->err == 0) {
        // The cleanup service's verdict becomes the final status, with its explanation in
        // why_rejected.
        state->err = mail_stream_finish(state->dest, state->why_rejected);
    } else {
        mail_stream_cleanup(state->dest);
    }
    // Either call above ends the stream; the null tells batchind_state_free that nothing is left
    // to abandon.
    state->dest = nullptr;
    state->cleanup = nullptr;
}

// Reads follow the packet order: message, sender, recipients. The message waits in memory so that
// its records can follow the envelope. An error in err does not stop the reading, so the client's
// whole packet is consumed before the status goes out. A netstring failure instead jumps from any
// step to batchind_proto, and the open stream is left for batchind_state_free.
void batchind_receive(BATCHIND_STATE *state) {
    batchind_open_file(state);
    state->where = BATCHIND_WHERE_HEADER;
    (void)netstring_get_length(state->client);
    batchind_read_content(state);
    batchind_copy_sender(state);
    batchind_write_attributes(state);
    batchind_copy_recipients(state);
    if (state->err == 0)
        batchind_write_content(state);
    batchind_close_file(state);
    batchind_send_status(state);
}

// The check comes before any queue file is opened. A failed lookup also counts as no match, so
// error tells the two apart: a broken table asks the client to retry instead of refusing it for
// good.
void batchind_authorize_and_receive(BATCHIND_STATE *state) {
    if (match_list_match(batchind_clients, state->name, state->addr))
        batchind_receive(state);
    else if (batchind_clients->error == 0)
        batchind_reply(state, BATCHIND_NOLOG, BATCHIND_REJECT,
                       "Error: %s is not authorized to use this service", state->namaddr);
    else
        batchind_reply(state, BATCHIND_NOLOG, BATCHIND_RETRY, "Error: server configuration error");
}

void batchind_proto(BATCHIND_STATE *state) {
    netstring_setup(state->client, var_batchind_tmout);
    // The result is 0 when the lambda ran to its end, also after a rejection, and otherwise the
    // code of the failure that cut it short.
    int status = vstream_setjmp(state->client, [&] { batchind_authorize_and_receive(state); });

    switch (status) {
    case 0:
        break;
    case NETSTRING_ERR_EOF:
        state->reason = "lost connection";
        break;
    case NETSTRING_ERR_TIME:
        state->reason = "read/write timeout";
        break;
    case NETSTRING_ERR_FORMAT:
    case NETSTRING_ERR_SIZE:
        state->reason = status == NETSTRING_ERR_FORMAT ? "netstring format error"
                                                       : "netstring length exceeds storage limit";
        // A client that cannot take the reply either gets none.
        (void)vstream_setjmp(state->client, [&] {
            batchind_reply(state, BATCHIND_NOLOG, BATCHIND_REJECT, "%s while %s", state->reason,
                           state->where);
        });
        break;
    default:
        msg_panic("batchind_proto: unknown status %d", status);
    }
    // The queue id is null when the conversation broke off before batchind_open_file got one.
    if (state->reason)
        msg_info("%s: %s: %s while %s", state->queue_id ? state->queue_id : "NOQUEUE",
                 state->namaddr, state->reason, state->where);
}

void batchind_service(VSTREAM *client, char *, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    // The family list ends with 0, so a 0 in first place means that no protocol is enabled.
    if (inet_proto_info()->ai_family_list[0] == 0)
        msg_fatal("all network protocols are disabled (%s = %s)", "inet_protocols",
                  var_inet_protocols);

    BATCHIND_STATE *state = batchind_state_alloc(client);
    // Extra logging for a matching peer lasts until debug_peer_restore, which must run before this
    // process serves another client.
    debug_peer_check(state->name, state->addr);
    msg_info("connect from %s", state->namaddr);
    batchind_proto(state);
    msg_info("disconnect from %s", state->namaddr);
    debug_peer_restore();
    batchind_state_free(state);
}

// Runs before the process drops its privileges and enters a chroot jail, while the tables can
// still be opened. With the error-return flag a failed lookup sets error, which the authorization
// step reads. The 2 is the number of match functions that follow.
void pre_jail_init(char *, char **) {
    debug_peer_init();
    batchind_clients =
        match_list_init(match_parent_style("batchind_authorized_clients") | MATCH_FLAG_ERROR_RETURN,
                        var_batchind_clients, 2, match_hostname, match_hostaddr);
}

void post_jail_init(char *, char **) {
    batchind_input_transp = input_transp_mask("receive_override_options", var_input_transp);
}

// Runs between connections, so a restart for changed tables does not cut off a client.
void pre_accept(char *, char **) {
    mail_server_restart_if_tables_changed();
}

} // namespace

int main(int argc, char **argv) {
    single_server_main(argc, argv, batchind_service, CA_MAIL_SERVER_TIME_TABLE(batchind_time_table),
                       CA_MAIL_SERVER_STR_TABLE(batchind_str_table),
                       CA_MAIL_SERVER_BOOL_TABLE(batchind_bool_table),
                       CA_MAIL_SERVER_PRE_INIT(pre_jail_init),
                       CA_MAIL_SERVER_POST_INIT(post_jail_init),
                       CA_MAIL_SERVER_PRE_ACCEPT(pre_accept), CA_MAIL_SERVER_END);
}
