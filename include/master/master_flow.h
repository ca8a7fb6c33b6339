// master_flow.h - the one message-flow pipe that every service process
// inherits as descriptors 3 (read end) and 4 (write end).
#pragma once

// Read end, write end; -1 until master_flow_init().
extern int master_flow_pipe[2];

// Creates the pipe, both ends non-blocking and close-on-exec; fatal on
// failure.
void master_flow_init(void);
