// verify_clnt.h - the client of the address verification service: the
// recorded status of an address, and a new status after a probe.
//
// Both requests go over one connection of the process, to the private
// endpoint of address_verify_service_name, made at the first request.
// The client does not give up on the service: a failed exchange is
// retried after a second until the service answers.
#pragma once

struct VSTRING;

// Results of the requests.
#define VERIFY_STATUS_OK 0     // done
#define VERIFY_STATUS_BAD (-2) // the service refused the request or the address status

// Address status values, stored and returned by the service; also the
// per-recipient delivery statuses of the notification clients.
#define ADDR_STATUS_DELIVERABLE 0 // mail to the address was (or would be) delivered
#define ADDR_STATUS_DEFERRED 1    // delivery is failing temporarily
#define ADDR_STATUS_BOUNCED 2     // delivery failed permanently
#define ADDR_STATUS_PENDING 3     // no result yet: a probe is under way

// Request names.
#define VRFY_REQ_QUERY "query"
#define VRFY_REQ_UPDATE "update"

// Asks for the recorded status of addr. Returns the service's status;
// when it is VERIFY_STATUS_OK, OUT: addr_status and why hold the answer.
int verify_clnt_query(const char *addr, int *addr_status, VSTRING *why);

// Records addr_status with the reason text why for addr. Returns the
// service's status.
int verify_clnt_update(const char *addr, int addr_status, const char *why);
