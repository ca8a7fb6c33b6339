// deliver_request_private.h - the queue manager's side of the request
// list, shared by the pass-through, the tests' queue-manager driver and
// the benchmarks.
#pragma once

#include "deliver_request.h"

// Writes the request attributes of request with nexthop and
// "recipient_count" rcpt_count, without flushing; with more, the list
// terminator is left for the caller to write. The print function's result.
int deliver_request_send_common(VSTREAM *stream, const DELIVER_REQUEST *request,
                                const char *nexthop, int rcpt_count, bool more = false);
