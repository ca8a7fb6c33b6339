// connkeep_clnt.h - the connection cache as a client of the connkeep
// service: connections travel to and from the service by descriptor
// passing.
//
// A service that misbehaves never stops the caller: after two failed
// exchanges of one operation (one second apart) the client logs
// "disabling connection caching" and from then on only closes the
// descriptors it is given and finds nothing.
#pragma once

#include "connkeep.h"

// A cache that talks to "local:private/" + service with the protocol
// time-out timeout (seconds, also the wait for a passed descriptor) and
// the connection's idle and lifetime limits; nothing is connected yet.
// Free it with connkeep_free(). Its size operation reports zeros.
CONNKEEP *connkeep_clnt_create(const char *service, int timeout, int idle_limit, int ttl_limit);
