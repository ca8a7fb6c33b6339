// notify_clnt.cpp - the requests of the notification clients.
#include "bounce.h"
#include "deliver_flags.h"
#include "dsn_util.h"
#include "mail_proto.h"
#include "msg.h"
#include "notify_clnt_private.h"
#include "rcpt_buf.h"
#include "trace.h"
#include "verify.h"

// The flags of the caller are passed on in both print calls, and the first nonzero result ends the
// group and is returned, so a failed write is not hidden by a later one.
int notify_message_print(ATTR_PRINT_MASTER_FN print_fn, VSTREAM *stream, int flags,
                         const void *ptr) {
    const notify_message *m = static_cast<const notify_message *>(ptr);

    // ATTR_FLAG_MORE keeps the attribute list open: the delimiters, the recipient and the status
    // group may still follow in the same request. The order here is the order on the wire.
    int ret = print_fn(
        stream, flags | ATTR_FLAG_MORE, SEND_ATTR_INT(MAIL_ATTR_NREQ, m->command),
        SEND_ATTR_INT(MAIL_ATTR_FLAGS, m->flags), SEND_ATTR_STR(MAIL_ATTR_QUEUE, m->queue),
        SEND_ATTR_STR(MAIL_ATTR_QUEUEID, m->id), SEND_ATTR_STR(MAIL_ATTR_ENCODING, m->encoding),
        SEND_ATTR_STR(MAIL_ATTR_SENDER, m->sender),
        SEND_ATTR_STR(MAIL_ATTR_DSN_ENVID, m->dsn_envid),
        SEND_ATTR_INT(MAIL_ATTR_DSN_RET, m->dsn_ret), ATTR_TYPE_END);
    if (ret == 0 && m->command == NOTIFY_REQ_VERP)
        ret = print_fn(stream, flags | ATTR_FLAG_MORE,
                       SEND_ATTR_STR(MAIL_ATTR_VERPDL, m->verp_delims), ATTR_TYPE_END);
    return ret;
}

int notify_append_request(const char *service, int flags, const char *id, const RECIPIENT *rcpt,
                          const DSN *dsn) {
    return mail_command_client(
        MAIL_CLASS_PRIVATE, service, SEND_ATTR_INT(MAIL_ATTR_NREQ, NOTIFY_REQ_APPEND),
        SEND_ATTR_INT(MAIL_ATTR_FLAGS, flags), SEND_ATTR_STR(MAIL_ATTR_QUEUEID, id),
        SEND_ATTR_FUNC(rcpt_print, rcpt), SEND_ATTR_FUNC(dsn_print, dsn), ATTR_TYPE_END);
}

int notify_message_request(const char *service, const notify_message &message,
                           const RECIPIENT *rcpt, const DSN *dsn) {
    // Only rcpt is tested, so a caller that passes a recipient must pass dsn too.
    if (rcpt != nullptr)
        return mail_command_client(
            MAIL_CLASS_PRIVATE, service, SEND_ATTR_FUNC(notify_message_print, &message),
            SEND_ATTR_FUNC(rcpt_print, rcpt), SEND_ATTR_FUNC(dsn_print, dsn), ATTR_TYPE_END);
    return mail_command_client(MAIL_CLASS_PRIVATE, service,
                               SEND_ATTR_FUNC(notify_message_print, &message), ATTR_TYPE_END);
}

const char *notify_status_of_class(const char *myname, const char *status, int dsn_class,
                                   const char *def_status) {
    // The class digit alone is not enough: "5.1" has class '5' but is no complete code, so
    // def_status replaces it.
    if (DSN_CLASS(status) == dsn_class && dsn_valid(status) > 0)
        return status;
    msg_warn("%s: ignoring dsn code \"%s\"", myname, status);
    return def_status;
}

void notify_service_failure(const char *id, const char *service) {
    msg_warn("%s: %s service failure", id, service);
}

bool notify_verification(int flags, const char *id, const MSG_STATS *stats, const RECIPIENT *rcpt,
                         const char *relay, DSN *my_dsn, const char *action, int addr_status,
                         int *result) {
    // The probe flag is tested first, so a request with both flags goes to verify and not to
    // trace.
    if (flags & DELIVER_FLAG_MTA_VERIFY) {
        // This writes into the record passed in, so callers that must leave their own caller's DSN
        // unchanged have to pass a copy.
        my_dsn->action = action;
        *result = verify_append(id, stats, rcpt, relay, my_dsn, addr_status);
        return true;
    }
    if (flags & DELIVER_FLAG_USER_VERIFY) {
        my_dsn->action = action;
        *result = trace_append(flags, id, stats, rcpt, relay, my_dsn);
        return true;
    }
    // *result is left unset here, so it may be read only after a true return.
    return false;
}
