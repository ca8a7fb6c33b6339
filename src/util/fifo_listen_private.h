// fifo_listen_private.h - the stale-data drain of fifo_listen(), for tests.
#pragma once

// Reads and discards whatever is waiting on fd, 100 bytes at a time.
void fifo_listen_drain(int fd);
