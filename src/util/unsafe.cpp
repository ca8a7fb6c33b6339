// unsafe.cpp - set-id detection.
#include <unistd.h>

#include <cstdlib>

#include "safe.h"

int unsafe(void)
{
    return getuid() != geteuid() || getgid() != getegid();
}

char *safe_getenv(const char *name)
{
    return unsafe() ? nullptr : getenv(name);
}
