// virtual - the virtual mailbox delivery agent: reads one delivery request
// from the queue manager and delivers each recipient to the mailbox file
// or maildir that the tables give it, with the uid and gid they give it.
#include "virtual.h"

#include "bounce.h"
#include "defer.h"
#include "dict.h"
#include "file_limit.h"
#include "flush_clnt.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_server.h"
#include "mbox_conf.h"
#include "msg.h"
#include "mymalloc.h"
#include "sent.h"
#include "set_eugid.h"
#include "stringops.h"
#include "virtual_params.h"

// Takes delivery requests one at a time and settles each recipient as sent, deferred or bounced.
// Startup sets the file size limit, takes on the mail owner's ids and opens the three tables;
// these globals are set there and only read by deliveries. For each request, local_deliver loops
// over the recipients, and deliver_recipient tries the mailbox before it reports an unknown user.
// The state is passed by value from step to step, while one why buffer serves the whole request
// and carries the status and reason to the reporting functions.
MAPS *virtual_mailbox_maps;
MAPS *virtual_uid_maps;
MAPS *virtual_gid_maps;
int virtual_mbox_lock_mask;

namespace {

// Fills in the fields common to the request once, then replaces only the recipient in each round.
// The recipients' statuses are combined with OR, so the result is 0 only if each of them returned
// 0.
int local_deliver(DELIVER_REQUEST *rqst, char *service) {
    LOCAL_STATE state{};
    USER_ATTR usr_attr{};
    int msg_stat = 0;

    deliver_attr_init(&state.msg_attr);
    state.msg_attr.fp = rqst->fp;
    state.msg_attr.queue_name = rqst->queue_name;
    state.msg_attr.queue_id = rqst->queue_id;
    state.msg_attr.offset = rqst->data_offset;
    state.msg_attr.sender = rqst->sender;
    state.msg_attr.dsn_envid = rqst->dsn_envid;
    state.msg_attr.dsn_ret = rqst->dsn_ret;
    state.msg_attr.relay = service;
    state.msg_attr.msg_stats = rqst->msg_stats;
    state.request = rqst;
    for (int n = 0; n < rqst->rcpt_list.len; n++) {
        RECIPIENT *rcpt = rqst->rcpt_list.info + n;
        state.msg_attr.rcpt = *rcpt;
        // Passed by value, so the lookup key, delivered address and level set for one recipient do
        // not carry over to the next.
        int rcpt_stat = deliver_recipient(state, usr_attr);
        // A recipient with a nonzero status is not marked as done, and neither is one whose
        // request lacks the flag.
        if (rcpt_stat == 0 && (rqst->flags & DELIVER_FLAG_MARK_DONE))
            deliver_completed(state.msg_attr.fp, rcpt->offset);
        msg_stat |= rcpt_stat;
    }
    deliver_attr_free(&state.msg_attr);
    return msg_stat;
}

void local_service(VSTREAM *stream, char *service, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    DELIVER_REQUEST *request = deliver_request_read(stream);
    // Without a request there is nothing to deliver and no status to send back.
    if (request != nullptr) {
        int status = local_deliver(request, service);
        deliver_request_done(stream, request, status);
    }
}

void pre_accept(char *, char **) {
    // Tables stay open from one request to the next, so a change to them is looked for before new
    // work is accepted.
    mail_server_restart_if_tables_changed();
}

void pre_init(char *, char **) {
    // A mailbox limit of 0 means no limit, not a limit of 0 bytes.
    if (var_virt_mailbox_limit != 0) {
        // The mailbox limit has to leave room for the largest message allowed. With a mailbox
        // limit of 51200000, a message limit of 60000000 stops the program, and so does 0, which
        // means messages of unlimited size.
        if (var_virt_mailbox_limit < var_message_limit || var_message_limit == 0)
            msg_fatal("main.cf configuration error: %s is smaller than %s", "virtual_mailbox_limit",
                      "message_size_limit");
        set_file_limit(var_virt_mailbox_limit);
    }
    flush_init();
}

// The ids are switched before the tables are opened, so the mail owner needs read access to them.
// Their contents decide which path is written and under which ids, hence the flags that restrict
// the kinds of table accepted.
void post_init(char *, char **) {
    set_eugid(var_owner_uid, var_owner_gid);
    constexpr int table_flags =
        DICT_FLAG_LOCK | DICT_FLAG_NO_REGSUB | DICT_FLAG_NO_PROXY | DICT_FLAG_NO_UNAUTH;
    virtual_mailbox_maps = maps_create("virtual_mailbox_maps", var_virt_mailbox_maps, table_flags);
    virtual_uid_maps = maps_create("virtual_uid_maps", var_virt_uid_maps, table_flags);
    virtual_gid_maps = maps_create("virtual_gid_maps", var_virt_gid_maps, table_flags);
    virtual_mbox_lock_mask = mbox_lock_mask(var_virt_mailbox_lock);
}

} // namespace

// Clears every field and allocates why, so each call needs a matching deliver_attr_free. Calling
// it again on a filled structure would lose the old buffer.
void deliver_attr_init(DELIVER_ATTR *attrp) {
    *attrp = DELIVER_ATTR{};
    attrp->why = dsb_create();
}

void deliver_attr_dump(DELIVER_ATTR *attrp) {
    // Prints "null" for an empty string as well as for a null pointer, so the log does not tell
    // them apart.
    auto text = [](const char *s) { return s && *s ? s : "null"; };
    msg_info("level: %d", attrp->level);
    msg_info("path: %s", attrp->fp ? VSTREAM_PATH(attrp->fp) : "null");
    msg_info("queue_name: %s", text(attrp->queue_name));
    msg_info("queue_id: %s", text(attrp->queue_id));
    msg_info("offset: %ld", attrp->offset);
    msg_info("sender: %s", text(attrp->sender));
    msg_info("dsn_envid: %s", text(attrp->dsn_envid));
    msg_info("dsn_ret: %d", attrp->dsn_ret);
    msg_info("recipient: %s", text(attrp->rcpt.address));
    msg_info("user: %s", text(attrp->user));
    msg_info("delivered: %s", text(attrp->delivered));
    msg_info("relay: %s", text(attrp->relay));
}

// Frees only why, the one field that deliver_attr_init allocated; the other pointers are borrowed
// from the request and the service name.
void deliver_attr_free(DELIVER_ATTR *attrp) {
    dsb_free(attrp->why);
}

int deliver_recipient(LOCAL_STATE state, USER_ATTR usr_attr) {
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;
    // The dump runs before the lookup key is set, so the user shows as "null" here.
    if (msg_verbose)
        deliver_attr_dump(&attr);
    if (attr.delivered == nullptr)
        attr.delivered = attr.rcpt.address;
    // The key is a private copy, because lowercase changes its argument in place and the recipient
    // address must keep its spelling for reports. It is freed below, after the last delivery step
    // that reads it.
    attr.user = lowercase(mystrdup(attr.rcpt.address));
    int status;
    // Status is set by deliver_mailbox unless that returns 0, in which case deliver_unknown
    // supplies it.
    if (deliver_mailbox(state, usr_attr, &status) == 0)
        status = deliver_unknown(state);
    myfree(attr.user);
    return status;
}

// Reached only after a clean miss in the mailbox table, so the permanent status 5.1.1 and a bounce
// are right for it.
int deliver_unknown(LOCAL_STATE state) {
    state.level++;
    dsb_simple(state.msg_attr.why, "5.1.1", "unknown user: \"%s\"", state.msg_attr.rcpt.address);
    return virtual_bounce(&state);
}

// Undoes the switch to a recipient's ids; both delivery routines call it before they report a
// result.
void virtual_restore_ids(void) {
    set_eugid(var_owner_uid, var_owner_gid);
}

// Writes the whole outcome into why, replacing anything left there by an earlier recipient. The
// callers need to pass only a status and a text.
int virtual_sent(LOCAL_STATE *state, const char *status, const char *reason) {
    DELIVER_ATTR *attr = &state->msg_attr;
    dsb_update(attr->why, status, "delivered", nullptr, nullptr, nullptr, nullptr, "%s", reason);
    return sent(state->request->flags & DELIVER_TRACE_FLAGS, attr->queue_id, &attr->msg_stats,
                &attr->rcpt, attr->relay, dsb_dsn(attr->why));
}

// Sets only the action; the status and reason must already be in why, or those of an earlier
// recipient would be reported.
int virtual_defer(LOCAL_STATE *state) {
    DELIVER_ATTR *attr = &state->msg_attr;
    vstring_strcpy(attr->why->action, "delayed");
    return defer_append(state->request->flags & DELIVER_TRACE_FLAGS, attr->queue_id,
                        &attr->msg_stats, &attr->rcpt, attr->relay, dsb_dsn(attr->why));
}

// Needs a filled why just as virtual_defer does, but records the failure as permanent.
int virtual_bounce(LOCAL_STATE *state) {
    DELIVER_ATTR *attr = &state->msg_attr;
    vstring_strcpy(attr->why->action, "failed");
    return bounce_append(state->request->flags & DELIVER_TRACE_FLAGS, attr->queue_id,
                         &attr->msg_stats, &attr->rcpt, attr->relay, dsb_dsn(attr->why));
}

int virtual_report_failure(LOCAL_STATE *state) {
    // Looks at the first character only: "4.2.0" is deferred and "5.3.5" bounces, as does any
    // status that does not start with 4.
    if (vstring_str(state->msg_attr.why->status)[0] == '4')
        return virtual_defer(state);
    return virtual_bounce(state);
}

// Hands control to the server loop, which calls the functions above at their stages. The service
// is declared privileged because it must be able to take on the ids of any recipient.
int main(int argc, char **argv) {
    single_server_main(
        argc, argv, local_service, CA_MAIL_SERVER_INT_TABLE(virtual_int_table),
        CA_MAIL_SERVER_LONG_TABLE(virtual_long_table), CA_MAIL_SERVER_STR_TABLE(virtual_str_table),
        CA_MAIL_SERVER_BOOL_TABLE(virtual_bool_table), CA_MAIL_SERVER_PRE_INIT(pre_init),
        CA_MAIL_SERVER_POST_INIT(post_init), CA_MAIL_SERVER_PRE_ACCEPT(pre_accept),
        CA_MAIL_SERVER_PRIVILEGED, CA_MAIL_SERVER_END);
}
