// sane_socketpair.h - connected descriptor pairs.
#pragma once

// socketpair(), retried once a second (with a warning) while interrupted:
// 0, or -1 with errno. result receives the two descriptors.
int sane_socketpair(int domain, int type, int protocol, int result[2]);

// A bidirectional local stream pair: 0, or -1 with errno.
int duplex_pipe(int fds[2]);
