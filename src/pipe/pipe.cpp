// pipe - the delivery agent that hands each request's message to a command
// named in master.cf, with macros of the request and its recipients
// expanded in the command's arguments, and reports the command's result
// for every recipient.
#include "pipe.h"

#include "bounce.h"
#include "defer.h"
#include "deliver_request.h"
#include "delivered_hdr.h"
#include "dict.h"
#include "flush_clnt.h"
#include "fold_addr.h"
#include "mail_copy.h"
#include "mail_params.h"
#include "mail_server.h"
#include "msg.h"
#include "pipe_command.h"
#include "pipe_params.h"
#include "scoped.h"
#include "sent.h"
#include "set_eugid.h"
#include "stringops.h"
#include "vstream.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

using dsb_ptr = std::unique_ptr<DSN_BUF, free_with<dsb_free>>;

using report_fn = int (*)(int, const char *, const MSG_STATS *, const RECIPIENT *, const char *,
                          const DSN *);

// One report of the status in why for every recipient. Bounced
// recipients are finished once their report is recorded, whether or not
// the request asks for finished recipients to be marked.
int report_all(DELIVER_REQUEST *request, const char *service, DSN_BUF *why, report_fn report,
               bool mark) {
    // Statuses are combined with OR, so the result is zero only when the report of each recipient
    // succeeded.
    int result = 0;
    for (int n = 0; n < request->rcpt_list.len; n++) {
        RECIPIENT *rcpt = request->rcpt_list.info + n;
        int status = report(request->flags & DELIVER_TRACE_FLAGS, request->queue_id,
                            &request->msg_stats, rcpt, service, dsb_dsn(why));
        // Marked only after its report succeeded; marking first could lose a recipient about whom
        // nothing was recorded.
        if (status == 0 && mark)
            deliver_completed(request->fp, rcpt->offset);
        result |= status;
    }
    return result;
}

int defer_all(DELIVER_REQUEST *request, const char *service, DSN_BUF *why) {
    // Set before report_all() turns why into the DSN that goes with each report.
    vstring_strcpy(why->action, "delayed");
    // Deferred recipients are never marked as finished, so that they stay in the queue file for
    // the next attempt.
    return report_all(request, service, why, defer_append, false);
}

int bounce_all(DELIVER_REQUEST *request, const char *service, DSN_BUF *why) {
    vstring_strcpy(why->action, "failed");
    return report_all(request, service, why, bounce_append, true);
}

int sent_all(DELIVER_REQUEST *request, const char *service, DSN_BUF *why) {
    return report_all(request, service, why, sent, (request->flags & DELIVER_FLAG_MARK_DONE) != 0);
}

// The request-wide macros.
void fill_macro_table(DELIVER_REQUEST *request, const PIPE_ATTR *attr) {
    vstring_ptr buf(vstring_alloc(100));
    const char *sender = *request->sender ? request->sender : attr->null_sender;
    if ((attr->flags & PIPE_OPT_QUOTE_LOCAL) && *sender)
        morph_recipient(buf.get(), sender, PIPE_OPT_QUOTE_LOCAL);
    else
        vstring_strcpy(buf.get(), sender);
    dict_update(PIPE_DICT_TABLE, "sender", vstring_str(buf.get()));

    // Folded in a copy, so the request keeps its next hop as received.
    std::string nexthop(request->nexthop);
    if (attr->flags & PIPE_OPT_FOLD_HOST)
        lowercase(nexthop.data());
    dict_update(PIPE_DICT_TABLE, "nexthop", nexthop.c_str());
    dict_update(PIPE_DICT_TABLE, "size", std::to_string(request->data_size).c_str());

    const std::pair<const char *, const char *> client[] = {
        {"client_address", request->client_addr},  {"client_hostname", request->client_name},
        {"client_port", request->client_port},     {"client_protocol", request->client_proto},
        {"client_helo", request->client_helo},     {"sasl_method", request->sasl_method},
        {"sasl_username", request->sasl_username}, {"sasl_sender", request->sasl_sender},
    };
    // Absent values are stored as empty strings and not skipped. The table outlives the request,
    // and a skipped name would still hold the previous client's value.
    for (const auto &[name, value] : client)
        dict_update(PIPE_DICT_TABLE, name, value != nullptr ? value : "");
}

// A recipient limit above one would put several recipients' headers in
// one copy of the message.
const char *single_recipient_flag(const PIPE_ATTR *attr) {
    // With both flags set, this one is named in the warning.
    if (attr->flags & MAIL_COPY_ADD_DELIVERED)
        return "D";
    if (attr->flags & MAIL_COPY_ADD_ORIG_RCPT)
        return "O";
    return nullptr;
}

bool is_loop(DELIVER_REQUEST *request) {
    // Reads the message through the request's own stream, so deliver_message() has to seek again
    // before it runs the command.
    DELIVERED_HDR_INFO *info =
        delivered_hdr_init(request->fp, request->data_offset, FOLD_OPT_USER | FOLD_OPT_HOST);
    bool found = false;
    // One match is enough. deliver_message() calls this only with a single recipient, because it
    // defers longer lists when the same flag is set.
    for (int n = 0; n < request->rcpt_list.len && !found; n++)
        found = delivered_hdr_find(info, request->rcpt_list.info[n].address);
    delivered_hdr_free(info);
    return found;
}

// Filled by the first request and then reused for as long as the process lives, so the service
// name and arguments are taken to be the same for each request.
PIPE_ATTR attr;
PIPE_PARAMS params;
bool configured;

} // namespace

int eval_command_status(int command_status, const char *service, DELIVER_REQUEST *request,
                        const PIPE_ATTR *attr, DSN_BUF *why) {
    switch (command_status) {
    case PIPE_RESULT_DELIVERED:
        // The action tells final delivery from handing the message on, depending on the service's
        // flags.
        dsb_update(why, "2.0.0", (attr->flags & PIPE_OPT_FINAL_DELIVERY) ? "delivered" : "relayed",
                   nullptr, nullptr, nullptr, nullptr, "delivered via %s service", service);
        return sent_all(request, service, why);
    // No recipient is reported or marked; the -1 goes back through deliver_message() to
    // deliver_request_done().
    case PIPE_RESULT_CORRUPT:
        return -1;
    default:
        // The first digit of the status decides for all recipients: 4.3.0 defers them, 5.3.0
        // bounces them, and so does anything else that does not begin with 4.
        if (vstring_str(why->status)[0] == '4')
            return defer_all(request, service, why);
        return bounce_all(request, service, why);
    }
}

int deliver_message(DELIVER_REQUEST *request, char *service, char **argv) {
    if (*request->nexthop == 0)
        msg_fatal("empty nexthop hostname");
    if (request->rcpt_list.len <= 0)
        msg_fatal("recipient count: %d", request->rcpt_list.len);
    // Done here because the service name and arguments arrive with a request.
    if (!configured) {
        get_service_params(&params, service);
        get_service_attr(&attr, argv);
        configured = true;
    }
    dsb_ptr why(dsb_create());

    // The checks from here on run before the command starts, and their order matters. A wrong
    // setting defers with a 4.x.x status, so the mail survives until the setting is changed.
    if (const char *flag = single_recipient_flag(&attr); flag && request->rcpt_list.len > 1) {
        msg_warn("pipe flag `%s' requires %s_destination_recipient_limit = 1", flag, service);
        dsb_simple(why.get(), "4.3.5", "mail system configuration error");
        return defer_all(request, service, why.get());
    }
    // A limit of zero means none, and a message of exactly the limit still passes.
    if (attr.size_limit != 0 && request->data_size > attr.size_limit) {
        dsb_simple(why.get(), "5.2.3", "message too large");
        return bounce_all(request, service, why.get());
    }
    // An address probe is answered without running the command. It comes after the size check, so
    // an oversized probe would still bounce.
    if (request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY)) {
        dsb_simple(why.get(), "2.0.0", "delivers to command: %s", attr.command->argv[0]);
        return sent_all(request, service, why.get());
    }
    if ((attr.flags & MAIL_COPY_ADD_DELIVERED) && is_loop(request)) {
        dsb_simple(why.get(), "5.4.6", "mail forwarding loop for %s",
                   request->rcpt_list.info[0].address);
        return bounce_all(request, service, why.get());
    }
    // The command gets the message from the stream's current position, which is_loop() may have
    // moved.
    if (vstream_fseek(request->fp, request->data_offset, SEEK_SET) < 0)
        msg_fatal("seek queue file %s: %m", VSTREAM_PATH(request->fp));

    // Must come before expand_argv(), which expands the macros from this table.
    fill_macro_table(request, &attr);
    argv_ptr expanded(expand_argv(service, attr.command->argv, &request->rcpt_list, attr.flags));
    // Null means that the arguments could not be expanded. This is treated as a configuration
    // error, so the mail is deferred and not bounced.
    if (!expanded) {
        dsb_simple(why.get(), "4.3.5", "mail system configuration error");
        return defer_all(request, service, why.get());
    }
    argv_ptr export_env(argv_split(var_export_environ, ", \t\r\n"));
    // Only the first recipient supplies the addresses for added headers. That is enough, since the
    // flags that add such headers were refused above for longer lists.
    const RECIPIENT *first = request->rcpt_list.info;
    // Only the flags within PIPE_OPT_COPY_MASK are handed on; the others have already taken effect
    // here. The outcome comes back both as the return value and in why, and eval_command_status()
    // needs the two together.
    int status = pipe_command(
        request->fp, why.get(), CA_PIPE_CMD_UID(attr.uid), CA_PIPE_CMD_GID(attr.gid),
        CA_PIPE_CMD_ARGV(expanded->argv), CA_PIPE_CMD_FLAGS(attr.flags & PIPE_OPT_COPY_MASK),
        CA_PIPE_CMD_SENDER(*request->sender ? request->sender : attr.null_sender),
        CA_PIPE_CMD_ORIG_RCPT(first->orig_addr), CA_PIPE_CMD_DELIVERED(first->address),
        CA_PIPE_CMD_TIME_LIMIT(params.time_limit), CA_PIPE_CMD_EOL(vstring_str(attr.eol)),
        CA_PIPE_CMD_EXPORT(export_env->argv), CA_PIPE_CMD_CWD(attr.exec_dir),
        CA_PIPE_CMD_CHROOT(attr.chroot_dir), CA_PIPE_CMD_END);
    return eval_command_status(status, service, request, &attr, why.get());
}

namespace {

void pipe_service(VSTREAM *stream, char *service, char **argv) {
    DELIVER_REQUEST *request = deliver_request_read(stream);
    if (request != nullptr) {
        // The status must reach deliver_request_done() in the same call sequence, since that ends
        // the request towards the client on this stream.
        int status = deliver_message(request, service, argv);
        deliver_request_done(stream, request, status);
    }
}

void pre_init(char *, char **) {
    flush_init();
}

void drop_privileges(char *, char **) {
    // Changes the effective ids to the mail owner. The command's own uid and gid are passed to
    // pipe_command() with each delivery.
    set_eugid(var_owner_uid, var_owner_gid);
}

void pre_accept(char *, char **) {
    // Checked between requests, so a restart for changed tables does not interrupt a delivery.
    mail_server_restart_if_tables_changed();
}

} // namespace

int main(int argc, char **argv) {
    single_server_main(argc, argv, pipe_service, CA_MAIL_SERVER_TIME_TABLE(pipe_time_table),
                       CA_MAIL_SERVER_PRE_INIT(pre_init), CA_MAIL_SERVER_POST_INIT(drop_privileges),
                       CA_MAIL_SERVER_PRE_ACCEPT(pre_accept), CA_MAIL_SERVER_PRIVILEGED,
                       CA_MAIL_SERVER_END);
}
