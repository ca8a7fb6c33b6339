// parent_watch.h - whether the process that started this one is gone.
//
// A service process records its master at start-up. Once the master has
// died the process is a child of some other process (getppid() changes):
// nobody restarts the services it waits for, so a loop that waits for
// one of them asks parent_watch_is_gone() and gives up.
#pragma once

// Records the current parent process as the one to watch.
void parent_watch_start(void);

// True when a parent was recorded and this process is no longer its
// child; false when none was recorded.
bool parent_watch_is_gone(void);
