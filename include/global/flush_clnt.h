// flush_clnt.h - the client of the fast-flush service: deferred mail is
// registered per destination site, and the mail of one site or one queue
// file can be asked for at once.
//
// Only sites that match fast_flush_domains are registered or flushed;
// flush_init() reads that list and must come first. Each request is a
// one-shot exchange with the public endpoint of flush_service_name.
#pragma once

// Results of the requests.
#define FLUSH_STATUS_OK 0      // done
#define FLUSH_STATUS_FAIL (-1) // the service could not be reached, or the site list failed
#define FLUSH_STATUS_BAD 3     // the service refused the request
#define FLUSH_STATUS_DENY 4    // fast flush is not configured for this site, or at all

// Request names.
#define FLUSH_REQ_ADD "add"
#define FLUSH_REQ_SEND_SITE "send_site"
#define FLUSH_REQ_SEND_FILE "send_file"
#define FLUSH_REQ_REFRESH "rfrsh"
#define FLUSH_REQ_PURGE "purge"

// Builds the list of sites eligible for fast flush from
// fast_flush_domains (again after a change: the new list replaces the
// old one). A table of the list that fails later makes the
// site requests return FLUSH_STATUS_FAIL.
void flush_init(void);

// Registers the queue file queue_id under site. Returns a FLUSH_STATUS_*
// value; a site outside the list gives FLUSH_STATUS_DENY without a
// request. Without flush_init() a panic.
int flush_add(const char *site, const char *queue_id);

// Asks for delivery of all mail registered under site; results as
// flush_add().
int flush_send_site(const char *site);

// Asks for delivery of one queue file, whatever its site.
int flush_send_file(const char *queue_id);

// Ask the service to refresh or to purge its per-site logs;
// FLUSH_STATUS_DENY without a request when fast_flush_domains is empty.
int flush_refresh(void);
int flush_purge(void);
