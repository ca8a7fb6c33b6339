// flush_clnt.cpp - fast-flush requests.
#include "flush_clnt.h"

#include "attr.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "match_list.h"
#include "match_parent_style.h"
#include "msg.h"

namespace {

MATCH_LIST *flush_domains;

int flush_request(const char *request, const char *site, const char *queue_id) {
    if (site != nullptr && queue_id != nullptr)
        return mail_command_client(MAIL_CLASS_PUBLIC, var_flush_service,
                                   SEND_ATTR_STR(MAIL_ATTR_REQ, request),
                                   SEND_ATTR_STR(MAIL_ATTR_SITE, site),
                                   SEND_ATTR_STR(MAIL_ATTR_QUEUEID, queue_id), ATTR_TYPE_END);
    if (site != nullptr)
        return mail_command_client(MAIL_CLASS_PUBLIC, var_flush_service,
                                   SEND_ATTR_STR(MAIL_ATTR_REQ, request),
                                   SEND_ATTR_STR(MAIL_ATTR_SITE, site), ATTR_TYPE_END);
    if (queue_id != nullptr)
        return mail_command_client(MAIL_CLASS_PUBLIC, var_flush_service,
                                   SEND_ATTR_STR(MAIL_ATTR_REQ, request),
                                   SEND_ATTR_STR(MAIL_ATTR_QUEUEID, queue_id), ATTR_TYPE_END);
    return mail_command_client(MAIL_CLASS_PUBLIC, var_flush_service,
                               SEND_ATTR_STR(MAIL_ATTR_REQ, request), ATTR_TYPE_END);
}

// A request about one site goes out only for a site in the list; a list
// that could not be evaluated is a failure, not a refusal.
int flush_site_request(const char *request, const char *site, const char *queue_id) {
    if (flush_domains == nullptr)
        msg_panic("missing flush client initialization");
    if (match_list_match(flush_domains, site) != 0)
        return flush_request(request, site, queue_id);
    return flush_domains->error != 0 ? FLUSH_STATUS_FAIL : FLUSH_STATUS_DENY;
}

// Refresh and purge concern the service's logs as a whole: pointless
// when no site is eligible.
int flush_log_request(const char *myname, const char *request) {
    if (msg_verbose)
        msg_info("%s", myname);
    int status =
        *var_fflush_domains == 0 ? FLUSH_STATUS_DENY : flush_request(request, nullptr, nullptr);
    if (msg_verbose)
        msg_info("%s: status %d", myname, status);
    return status;
}

} // namespace

void flush_init(void) {
    if (flush_domains != nullptr)
        match_list_free(flush_domains);
    flush_domains =
        match_list_init(match_parent_style(VAR_FFLUSH_DOMAINS) | MATCH_FLAG_ERROR_RETURN,
                        var_fflush_domains, 1, match_hostname);
}

int flush_add(const char *site, const char *queue_id) {
    const char *myname = "flush_add";

    if (msg_verbose)
        msg_info("%s: site %s id %s", myname, site, queue_id);
    int status = flush_site_request(FLUSH_REQ_ADD, site, queue_id);
    if (msg_verbose)
        msg_info("%s: site %s id %s status %d", myname, site, queue_id, status);
    return status;
}

int flush_send_site(const char *site) {
    const char *myname = "flush_send_site";

    if (msg_verbose)
        msg_info("%s: site %s", myname, site);
    int status = flush_site_request(FLUSH_REQ_SEND_SITE, site, nullptr);
    if (msg_verbose)
        msg_info("%s: site %s status %d", myname, site, status);
    return status;
}

int flush_send_file(const char *queue_id) {
    const char *myname = "flush_send_file";

    if (msg_verbose)
        msg_info("%s: queue_id %s", myname, queue_id);
    int status = flush_request(FLUSH_REQ_SEND_FILE, nullptr, queue_id);
    if (msg_verbose)
        msg_info("%s: queue_id %s status %d", myname, queue_id, status);
    return status;
}

int flush_refresh(void) {
    return flush_log_request("flush_refresh", FLUSH_REQ_REFRESH);
}

int flush_purge(void) {
    return flush_log_request("flush_purge", FLUSH_REQ_PURGE);
}
