// safe.h - whether the process runs with set-id rights and must not trust
// its environment.
#pragma once

// 1 when the real and effective user ids differ or the real and effective
// group ids differ, else 0.
int unsafe(void);

// A null pointer when unsafe() is true; otherwise the value of the
// environment variable, or a null pointer when it is not set. The result
// points into the environment and is not to be freed.
char *safe_getenv(const char *name);
