// deliver_request_send.h - the queue manager's side of the delivery
// request: the attribute list that the queue manager and the
// pass-through write to an agent (deliver_request.h reads it).
#pragma once

#include "deliver_request.h"

// Writes the request attributes of request with nexthop and
// "recipient_count" rcpt_count, without flushing; with more, the list
// terminator is left for the caller to write. The print function's result.
int deliver_request_send_common(VSTREAM *stream, const DELIVER_REQUEST *request,
                                const char *nexthop, int rcpt_count, bool more = false);
