// safe.h - whether the process runs with set-id rights and must not trust
// its environment.
#pragma once

// 1 when the real and effective user or group ids differ, else 0.
int unsafe(void);

// null when unsafe() is true, else getenv(name).
char *safe_getenv(const char *name);
