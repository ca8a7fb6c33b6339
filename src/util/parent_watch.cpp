// parent_watch.cpp - whether the process that started this one is gone.
#include "parent_watch.h"

#include <sys/types.h>
#include <unistd.h>

namespace {

pid_t watched_parent = 0;

} // namespace

void parent_watch_start(void) {
    watched_parent = getppid();
}

bool parent_watch_is_gone(void) {
    return watched_parent > 0 && getppid() != watched_parent;
}
