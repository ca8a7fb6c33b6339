// local_deliver.cpp - one delivery request of the local agent: each
// recipient in turn, with its own duplicate filter, against the loop
// check of the message's Delivered-To: headers.
#include "deliver_request.h"
#include "fold_addr.h"
#include "local.h"

namespace {

// One recipient of the request, with its own duplicate filter.
int deliver_one(LOCAL_STATE state, USER_ATTR usr_attr, RECIPIENT *rcpt) {
    state.dup_filter = been_here_init(var_dup_filter_limit, BH_OPT_FOLD);
    forward_init();
    state.msg_attr.rcpt = *rcpt;
    int rcpt_stat = deliver_recipient(state, usr_attr);
    rcpt_stat |= forward_finish(state.request, state.msg_attr, rcpt_stat);
    if (rcpt_stat == 0 && (state.request->flags & DELIVER_FLAG_MARK_DONE))
        deliver_completed(state.msg_attr.fp, rcpt->offset);
    been_here_free(state.dup_filter);
    return rcpt_stat;
}

} // namespace

int local_deliver(DELIVER_REQUEST *rqst, const char *service) {
    LOCAL_STATE state{};
    USER_ATTR usr_attr{};
    int msg_stat = 0;

    deliver_attr_init(&state.msg_attr);
    state.msg_attr.fp = rqst->fp;
    state.msg_attr.queue_name = rqst->queue_name;
    state.msg_attr.queue_id = rqst->queue_id;
    state.msg_attr.offset = rqst->data_offset;
    state.msg_attr.encoding = rqst->encoding;
    state.msg_attr.sender = rqst->sender;
    state.msg_attr.dsn_envid = rqst->dsn_envid;
    state.msg_attr.dsn_ret = rqst->dsn_ret;
    state.msg_attr.relay = service;
    state.msg_attr.msg_stats = rqst->msg_stats;
    state.msg_attr.request = rqst;
    state.request = rqst;
    state.loop_info =
        delivered_hdr_init(rqst->fp, rqst->data_offset, FOLD_OPT_USER | FOLD_OPT_HOST);
    for (int n = 0; n < rqst->rcpt_list.len; n++)
        msg_stat |= deliver_one(state, usr_attr, rqst->rcpt_list.info + n);
    delivered_hdr_free(state.loop_info);
    deliver_attr_free(&state.msg_attr);
    return msg_stat;
}
