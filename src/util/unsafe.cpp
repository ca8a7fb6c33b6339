// unsafe.cpp - set-id detection and the environment lookup that honours it.
#include "safe.h"

#include <cstdlib>
#include <unistd.h>

int unsafe(void) {
    return getuid() != geteuid() || getgid() != getegid();
}

char *safe_getenv(const char *name) {
    return unsafe() ? nullptr : getenv(name);
}
