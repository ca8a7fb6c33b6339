// stream_fd.h - pass open descriptors over a local stream connection.
//
// The receiver gets its own descriptor for the same open file or
// connection; the sender keeps its copy and closes it when done.
#pragma once

// Passes sendfd to the peer of fd: 0, or -1 with a warning when the
// passing failed (for example because the peer went away); the caller
// treats that as a failed hand-over.
int stream_send_fd(int fd, int sendfd);

// The next descriptor passed by the peer of fd, or -1 (for example when
// the peer closed without sending one).
int stream_recv_fd(int fd);
