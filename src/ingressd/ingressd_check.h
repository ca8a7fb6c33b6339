// ingressd_check.h - the access restriction engine's entry points.
//
// Each returns a reply to send (a rejection) or null to go on.
#pragma once

#include "ingressd.h"

void ingressd_check_init(void);
char *ingressd_check_client(INGRESSD_STATE *state);
char *ingressd_check_helo(INGRESSD_STATE *state, char *helo);
char *ingressd_check_mail(INGRESSD_STATE *state, char *sender);
char *ingressd_check_rcpt(INGRESSD_STATE *state, char *recipient);
char *ingressd_check_etrn(INGRESSD_STATE *state, char *destination);
char *ingressd_check_data(INGRESSD_STATE *state);
char *ingressd_check_eod(INGRESSD_STATE *state);
// The size a client declared with MAIL FROM against message_size_limit.
char *ingressd_check_size(INGRESSD_STATE *state, off_t size);
// Free space of the queue file system (the current directory).
char *ingressd_check_queue(INGRESSD_STATE *state);
// 0 when an extracted address may be used.
int ingressd_check_addr(INGRESSD_STATE *state, const char *addr);
// Sets the rewriting context of the client's addresses: "local" when the
// client passes a test of local_header_rewrite_clients, else "remote".
// Null when done, else the reply to send (a lookup or configuration
// error).
const char *ingressd_check_rewrite(INGRESSD_STATE *state);
// The cleanup request flags less what receive_override_options switches
// off (read by ingressd_check_init()).
int ingressd_cleanup_flags(int cleanup_flags);
// Adds "no_milters" to those options: the server has no filters.
void ingressd_check_no_milters(void);
