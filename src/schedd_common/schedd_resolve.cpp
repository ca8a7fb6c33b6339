// schedd_resolve.cpp - ordering the recipients of a batch, resolving each
// to a transport and destination queue, and grouping them into entries.
#include "argv.h"
#include "deliver_request.h"
#include "dsn.h"
#include "mail_params.h"
#include "msg.h"
#include "msg_stats.h"
#include "mymalloc.h"
#include "resolve_clnt.h"
#include "rewrite_clnt.h"
#include "schedd.h"
#include "scoped.h"
#include "sent.h"
#include "split_addr.h"
#include "stringops.h"
#include "vstring.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

// Probes carrying either of these bits bypass the content filter in schedd_message_resolve, so
// that the real destination is looked up.
#define SCHEDD_TRACE_FLAG_VERIFY 0x100
#define SCHEDD_TRACE_FLAG_USR_VRFY 0x200

// Orders by the part from the last "@", ignoring case. An address with a domain sorts before one
// without, and two without compare equal, which leaves the decision to the full address compare in
// schedd_rcpt_before.
int schedd_domain_compare(const char *a, const char *b) {
    const char *da = strrchr(a, '@');
    const char *db = strrchr(b, '@');
    if (da && db)
        return strcasecmp(da, db);
    if (da || db)
        return da ? -1 : 1;
    return 0;
}

// Recipients with a queue come first, by transport name and then queue name, so those for one
// destination end up side by side. Those without a queue follow at the end. Within a group the
// order is by domain, then by whole address, which also makes identical addresses neighbours.
bool schedd_rcpt_before(const RECIPIENT &a, const RECIPIENT &b) {
    SCHEDD_QUEUE *qa = a.u.queue;
    SCHEDD_QUEUE *qb = b.u.queue;
    if (qa && !qb)
        return true;
    if (!qa && qb)
        return false;
    if (qa && qb) {
        if (int r = strcmp(qa->transport->name, qb->transport->name))
            return r < 0;
        if (int r = strcmp(qa->name, qb->name))
            return r < 0;
    }
    if (int r = schedd_domain_compare(a.address, b.address))
        return r < 0;
    return strcmp(a.address, b.address) < 0;
}

ARGV *schedd_defer_xport_argv;

bool schedd_transport_deferred(const char *transport) {
    if (*var_defer_xports == 0)
        return false;
    // The list is split once and kept for the life of the process, so a later change of the
    // setting has no effect here.
    if (schedd_defer_xport_argv == nullptr)
        schedd_defer_xport_argv = argv_split(var_defer_xports, ", \t\r\n");
    for (char **cpp = schedd_defer_xport_argv->argv; *cpp; cpp++)
        if (strcmp(*cpp, transport) == 0)
            return true;
    return false;
}

// The recipient owns its address string, so the old one is freed. The new text must not point into
// the old address, which is gone before the copy is made.
void schedd_replace_addr(RECIPIENT *rcpt, const char *addr) {
    myfree(const_cast<char *>(rcpt->address));
    rcpt->address = mystrdup(addr);
}

// The double-bounce sender's own notices end here.
void schedd_discard_double_bounce(SCHEDD_MESSAGE *message, RECIPIENT *rcpt) {
    MSG_STATS stats;
    schedd_stats(message, &stats);
    DSN *dsn = dsn_create("2.0.0", "delivered", "undeliverable postmaster notification discarded",
                          "", "", "", "");
    int status = sent(message->tflags, message->queue_id, &stats, rcpt, "none", dsn);
    dsn_free(dsn);
    // A logged discard marks the recipient done in the queue file at its offset. Otherwise the
    // status bits go into the message flags and the recipient is not marked as done.
    if (status == 0)
        deliver_completed(message->fp, rcpt->offset);
    else
        message->flags |= status;
}

// Compares the local part only, whatever the domain, so the caller first checks that the address
// is local. The length test keeps a mere prefix of the configured name from matching.
bool schedd_is_double_bounce(const char *recipient) {
    const char *at = strrchr(recipient, '@');
    size_t len = at ? static_cast<size_t>(at - recipient) : strlen(recipient);
    return strlen(var_double_bounce_sender) == len &&
           strncasecmp(recipient, var_double_bounce_sender, len) == 0;
}

} // namespace

// Run this after schedd_message_resolve, since the order depends on the queue stored in each
// recipient. The sort is stable, so equal recipients keep the order they were read in.
void schedd_message_sort(SCHEDD_MESSAGE *message) {
    RECIPIENT_LIST *list = &message->rcpt_list;
    std::stable_sort(list->info, list->info + list->len, schedd_rcpt_before);
}

void schedd_message_log_sorted(SCHEDD_MESSAGE *message) {
    if (!msg_verbose)
        return;
    RECIPIENT_LIST *list = &message->rcpt_list;
    msg_info("start sorted recipient list");
    for (int i = 0; i < list->len; i++) {
        SCHEDD_QUEUE *q = list->info[i].u.queue;
        msg_info("schedd_message_sort: %s %s %s", list->info[i].address,
                 q ? q->transport->name : "(none)", q ? q->name : "(none)");
    }
    msg_info("end sorted recipient list");
}

// Gives each recipient a queue, or leaves it null when it was discarded, deferred here, or dropped
// by a redirect. The transport and queue of the previous recipient are kept as a shortcut, so runs
// of recipients for one destination need no new lookup.
void schedd_message_resolve(SCHEDD_MESSAGE *message) {
    // The reply buffers are shared by all calls and reused for each recipient, so nothing may keep
    // pointers into them.
    static RESOLVE_REPLY reply;
    static bool reply_init;
    if (!reply_init) {
        resolve_clnt_init(&reply);
        reply_init = true;
    }
    SCHEDD_TRANSPORT *transport = nullptr;
    SCHEDD_QUEUE *queue = nullptr;
    vstring_ptr queue_name(vstring_alloc(100));
    vstring_ptr redirect(vstring_alloc(100));

    RECIPIENT_LIST *list = &message->rcpt_list;
    for (int i = 0; i < list->len; i++) {
        RECIPIENT *rcpt = list->info + i;
        // Cleared first, because several paths below leave the loop body early and null is how
        // they say that there is nothing to deliver.
        rcpt->u.queue = nullptr;

        // A redirect sends the whole message to one address. The first recipient takes that
        // address and the others stay without a queue; zeroing the offset and unread count keeps
        // further recipients from being read.
        if (message->redirect_addr) {
            if (i > 0)
                continue;
            message->rcpt_offset = 0;
            message->rcpt_unread = 0;
            rewrite_clnt_internal("local", message->redirect_addr, redirect.get());
            schedd_replace_addr(rcpt, vstring_str(redirect.get()));
        }
        if (message->redirect_addr == nullptr && message->filter_xport &&
            (message->tflags & (SCHEDD_TRACE_FLAG_VERIFY | SCHEDD_TRACE_FLAG_USR_VRFY)) == 0) {
            // The filter setting has the form transport:nexthop. For "scan:host" the transport
            // becomes "scan" and the nexthop "host"; with "scan" or "scan:" the nexthop is chosen
            // below.
            vstring_strcpy(reply.transport, message->filter_xport);
            char *cp = strchr(vstring_str(reply.transport), ':');
            const char *nexthop = nullptr;
            if (cp) {
                *cp++ = 0;
                // The null byte alone does not change the buffer's recorded length. By now cp is
                // one past the colon, hence the minus 1.
                vstring_truncate(reply.transport, cp - 1 - vstring_str(reply.transport));
                if (*cp)
                    nexthop = cp;
            }
            if (nexthop == nullptr && *var_def_filter_nexthop)
                nexthop = var_def_filter_nexthop;
            const char *at = strrchr(rcpt->address, '@');
            // The last resort is the recipient's domain, or this host's own name when the address
            // has no "@" or nothing after it.
            if (nexthop == nullptr)
                nexthop = (at && at[1]) ? at + 1 : var_myhostname;
            vstring_strcpy(reply.nexthop, nexthop);
            vstring_strcpy(reply.recipient, rcpt->address);
            // The reply is reused, so flags from an earlier recipient must not leak into the class
            // test further down.
            reply.flags = 0;
        } else {
            resolve_clnt(message->tflags & SCHEDD_TRACE_FLAG_VERIFY ? RESOLVE_VERIFY
                                                                    : RESOLVE_REGULAR,
                         message->sender, rcpt->address, &reply);
            if (reply.flags & RESOLVE_FLAG_FAIL) {
                // Resolver trouble is temporary and goes to the retry transport with a 4.x.x code,
                // while bad syntax is final and goes to the error transport with a 5.x.x code. The
                // nexthop carries the text.
                vstring_strcpy(reply.transport, SCHEDD_RETRY_TRANSPORT);
                vstring_strcpy(reply.nexthop, "4.3.0 address resolver failure");
            } else if (reply.flags & RESOLVE_FLAG_ERROR) {
                vstring_strcpy(reply.transport, SCHEDD_ERROR_TRANSPORT);
                vstring_strcpy(reply.nexthop, "5.1.3 bad address syntax");
            }
            // The resolver may have rewritten the address. An empty result is not copied, so the
            // recipient keeps the address it had.
            if (strcmp(vstring_str(reply.recipient), rcpt->address) != 0 &&
                *vstring_str(reply.recipient))
                schedd_replace_addr(rcpt, vstring_str(reply.recipient));
        }

        if (*rcpt->address == 0) {
            vstring_strcpy(reply.transport, SCHEDD_ERROR_TRANSPORT);
            vstring_strcpy(reply.nexthop, "5.1.3 null recipient address");
        }

        if ((reply.flags & RESOLVE_CLASS_LOCAL) && schedd_is_double_bounce(rcpt->address)) {
            schedd_discard_double_bounce(message, rcpt);
            continue;
        }

        // This runs after the error and retry choices above, so it judges the transport that would
        // really be used.
        if ((message->qflags & SCHEDD_IGNORE_DEFER_TRANSPORTS) == 0 &&
            schedd_transport_deferred(vstring_str(reply.transport))) {
            vstring_strcpy(reply.transport, SCHEDD_RETRY_TRANSPORT);
            vstring_strcpy(reply.nexthop, "4.3.2 deferred transport");
        }

        if (transport == nullptr || strcmp(vstring_str(reply.transport), transport->name) != 0) {
            if ((transport = schedd_transport_find(vstring_str(reply.transport))) == nullptr)
                transport = schedd_transport_create(vstring_str(reply.transport));
            // The kept queue belongs to the previous transport and must not be matched by name
            // against the new one.
            queue = nullptr;
        }
        if ((message->qflags & SCHEDD_REVIVE_PER_MESSAGE) && SCHEDD_TRANSPORT_THROTTLED(transport))
            schedd_transport_unthrottle(transport);
        if (SCHEDD_TRANSPORT_THROTTLED(transport)) {
            // The text is built from the reason why the transport is down, and it is ours to free
            // on both paths below.
            char *nexthop = schedd_error_nexthop(transport->dsn);
            SCHEDD_TRANSPORT *retry = schedd_error_transport(SCHEDD_RETRY_TRANSPORT);
            if (retry == nullptr) {
                schedd_defer_recipient(message, rcpt, transport->dsn);
                myfree(nexthop);
                continue;
            }
            transport = retry;
            vstring_strcpy(reply.nexthop, nexthop);
            myfree(nexthop);
            // The retry transport has queues of its own, so the remembered one no longer fits.
            queue = nullptr;
        }

        // Single-recipient transports queue per recipient.
        if (transport->recipient_limit == 1 && strcmp(transport->name, "error") != 0 &&
            strcmp(transport->name, "retry") != 0) {
            vstring_strcpy(queue_name.get(), rcpt->address);
            char *local = vstring_str(queue_name.get());
            char *at = strrchr(local, '@');
            if (at)
                *at = 0;
            if (*var_rcpt_delim)
                (void)split_addr(local, *var_rcpt_delim);
            // The cuts above only wrote null bytes into the text, so the buffer's length is set
            // again before anything is appended.
            vstring_truncate(queue_name.get(), strlen(local));
            vstring_strcat(queue_name.get(), "@");
            vstring_strcat(queue_name.get(), vstring_str(reply.nexthop));
        } else {
            vstring_strcpy(queue_name.get(), vstring_str(reply.nexthop));
        }
        // Queue names are compared with strcmp, so they are lowered first; otherwise "Example.com"
        // and "example.com" would get separate queues. The nexthop passed on at creation keeps its
        // case.
        lowercase(vstring_str(queue_name.get()));

        if (queue == nullptr || strcmp(vstring_str(queue_name.get()), queue->name) != 0) {
            if ((queue = schedd_queue_find(transport, vstring_str(queue_name.get()))) == nullptr)
                queue = schedd_queue_create(transport, vstring_str(queue_name.get()),
                                            vstring_str(reply.nexthop));
        }
        if ((message->qflags & SCHEDD_REVIVE_PER_MESSAGE) && SCHEDD_QUEUE_THROTTLED(queue))
            schedd_queue_unthrottle(queue);
        if (SCHEDD_QUEUE_THROTTLED(queue)) {
            SCHEDD_QUEUE *retry = schedd_error_queue(SCHEDD_RETRY_TRANSPORT, queue->dsn);
            if (retry == nullptr) {
                schedd_defer_recipient(message, rcpt, queue->dsn);
                continue;
            }
            rcpt->u.queue = retry;
            // Both are forgotten together, so the next recipient starts with fresh lookups.
            queue = nullptr;
            transport = nullptr;
            continue;
        }
        rcpt->u.queue = queue;
    }
}
