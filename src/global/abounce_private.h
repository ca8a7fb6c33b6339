// abounce_private.h - test seam of the asynchronous notification
// requests; not for programs.
#pragma once

// Sets how long a request waits for the service's answer (1000 seconds
// by default) and returns the previous limit. Only tests shorten it.
int abounce_timeout(int seconds);
