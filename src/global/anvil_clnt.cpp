// anvil_clnt.cpp - connection and rate counting requests.
#include "anvil_clnt.h"

#include "mail_params.h"
#include "mail_proto.h"
#include "mymalloc.h"
#include "scoped.h"
#include "stringops.h"

#include <memory>

namespace {

// Asks the anvil service to count or look up events for a service and client address. Each request
// function builds the "service:addr" identity, sends it with a request word over the caller's
// client handle and lets anvil_status judge the reply. The functions that return a single counter
// share anvil_rate_request; connect, lookup and disconnect expect other attributes and make their
// own call. A handle from anvil_clnt_create serves many requests and ends with anvil_clnt_free.
constexpr char anvil_service[] = "local:" MAIL_CLASS_PRIVATE "/anvil";

// "service:addr" with every unprintable byte as "?": the address comes
// from the network.
using ident_ptr = std::unique_ptr<char, free_with<myfree>>;

ident_ptr anvil_ident(const char *service, const char *addr) {
    // The argument list has no count, so a null of pointer type has to end it.
    char *ident = concatenate(service, ":", addr, static_cast<char *>(nullptr));
    return ident_ptr(printable(ident, '?'));
}

// Only a reply with every expected attribute and status 0 fills the
// outputs' meaning; the request client has already retried once.
int anvil_status(int count, int expected, int status) {
    // A connect reply with status 0 and a count but no rate gives 2 of 3 attributes and fails.
    // Callers should use the outputs only after ANVIL_STATUS_OK.
    return count == expected && status == ANVIL_STATUS_OK ? ANVIL_STATUS_OK : ANVIL_STATUS_FAIL;
}

// The counter comes back under ANVIL_ATTR_RATE whatever the request, so only the request word
// tells what it counts.
int anvil_rate_request(ANVIL_CLNT *anvil_clnt, const char *request, const char *service,
                       const char *addr, int *rate) {
    ident_ptr ident = anvil_ident(service, addr);
    // Starts as a failure, so the value is defined even when no status arrives.
    int status = ANVIL_STATUS_FAIL;
    // The first ATTR_TYPE_END closes the list to send; what follows it describes the reply.
    int count = attr_clnt_request(anvil_clnt, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_REQ, request),
                                  SEND_ATTR_STR(ANVIL_ATTR_IDENT, ident.get()), ATTR_TYPE_END,
                                  ATTR_FLAG_MISSING, RECV_ATTR_INT(MAIL_ATTR_STATUS, &status),
                                  RECV_ATTR_INT(ANVIL_ATTR_RATE, rate), ATTR_TYPE_END);
    return anvil_status(count, 2, status);
}

} // namespace

ANVIL_CLNT *anvil_clnt_create(void) {
    return attr_clnt_create(anvil_service, var_ipc_timeout, 0, 0);
}

void anvil_clnt_free(ANVIL_CLNT *anvil_clnt) {
    attr_clnt_free(anvil_clnt);
}

int anvil_clnt_connect(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr, int *count,
                       int *rate) {
    ident_ptr ident = anvil_ident(service, addr);
    int status = ANVIL_STATUS_FAIL;
    int got = attr_clnt_request(
        anvil_clnt, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_REQ, ANVIL_REQ_CONN),
        SEND_ATTR_STR(ANVIL_ATTR_IDENT, ident.get()), ATTR_TYPE_END, ATTR_FLAG_MISSING,
        RECV_ATTR_INT(MAIL_ATTR_STATUS, &status), RECV_ATTR_INT(ANVIL_ATTR_COUNT, count),
        RECV_ATTR_INT(ANVIL_ATTR_RATE, rate), ATTR_TYPE_END);
    // Three attributes: status, count and rate. The number must change together with the receive
    // list above.
    return anvil_status(got, 3, status);
}

int anvil_clnt_mail(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr, int *msgs) {
    return anvil_rate_request(anvil_clnt, ANVIL_REQ_MAIL, service, addr, msgs);
}

int anvil_clnt_rcpt(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr, int *rcpts) {
    return anvil_rate_request(anvil_clnt, ANVIL_REQ_RCPT, service, addr, rcpts);
}

int anvil_clnt_newtls(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr, int *newtls) {
    return anvil_rate_request(anvil_clnt, ANVIL_REQ_NTLS, service, addr, newtls);
}

int anvil_clnt_newtls_stat(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr,
                           int *newtls) {
    // Differs from anvil_clnt_newtls only in the request word; the result is read in the same way.
    return anvil_rate_request(anvil_clnt, ANVIL_REQ_NTLS_STAT, service, addr, newtls);
}

// Fills five counters from one reply. Here msgs, rcpts and newtls have attributes of their own,
// unlike in the single-counter requests, where they arrive as the rate.
int anvil_clnt_lookup(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr, int *count,
                      int *rate, int *msgs, int *rcpts, int *newtls) {
    ident_ptr ident = anvil_ident(service, addr);
    int status = ANVIL_STATUS_FAIL;
    int got = attr_clnt_request(
        anvil_clnt, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_REQ, ANVIL_REQ_LOOKUP),
        SEND_ATTR_STR(ANVIL_ATTR_IDENT, ident.get()), ATTR_TYPE_END, ATTR_FLAG_MISSING,
        RECV_ATTR_INT(MAIL_ATTR_STATUS, &status), RECV_ATTR_INT(ANVIL_ATTR_COUNT, count),
        RECV_ATTR_INT(ANVIL_ATTR_RATE, rate), RECV_ATTR_INT(ANVIL_ATTR_MAIL, msgs),
        RECV_ATTR_INT(ANVIL_ATTR_RCPT, rcpts), RECV_ATTR_INT(ANVIL_ATTR_NTLS, newtls),
        ATTR_TYPE_END);
    // Status plus the five counters; if one is missing, the whole lookup fails.
    return anvil_status(got, 6, status);
}

int anvil_clnt_disconnect(ANVIL_CLNT *anvil_clnt, const char *service, const char *addr) {
    ident_ptr ident = anvil_ident(service, addr);
    int status = ANVIL_STATUS_FAIL;
    int got = attr_clnt_request(
        anvil_clnt, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_REQ, ANVIL_REQ_DISC),
        SEND_ATTR_STR(ANVIL_ATTR_IDENT, ident.get()), ATTR_TYPE_END, ATTR_FLAG_MISSING,
        RECV_ATTR_INT(MAIL_ATTR_STATUS, &status), ATTR_TYPE_END);
    // Status is the only attribute expected, so there are no outputs to fill.
    return anvil_status(got, 1, status);
}
