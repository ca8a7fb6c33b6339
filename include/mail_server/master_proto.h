// master_proto.h - what the master and its service processes share: the
// descriptors and environment a process starts with, and the status
// notice by which it reports busy and available.
//
// A process finds its service's status channel on descriptor 5 and its
// listening descriptors from 6 on (the message-flow pipe on 3 and 4 is
// mail_flow.h's); its generation number is in the environment as octal.
#pragma once

#include <cstdint>

#define MASTER_STATUS_FD 5 // the child's end of its service's status channel
#define MASTER_LISTEN_FD 6 // the first listening descriptor

// The generation number, "%o" without a leading zero.
#define MASTER_GEN_NAME "GENERATION"

// One notice, written in a single write(2) of exactly 12 bytes in the
// host's byte order, so that the notices of one service's processes never
// interleave on the channel they share.
struct MASTER_STATUS {
    int32_t pid;   // the sender's process id
    uint32_t gen;  // the sender's generation number, 0 when it got none
    int32_t avail; // MASTER_STATUS_BUSY or MASTER_STATUS_AVAILABLE
};

static_assert(sizeof(MASTER_STATUS) == 12, "a status notice is 12 bytes");

#define MASTER_STATUS_BUSY 0
#define MASTER_STATUS_AVAILABLE 1

// Sends one notice on descriptor 5: 0 when all of it was written, else -1
// (the master is gone, or the channel was replaced).
int master_notify(int pid, unsigned generation, int status);
