// open_limit.h - the limit on open descriptors.
#pragma once

// With limit > 0, sets the soft limit to the smaller of limit and the hard
// limit; with limit 0 only reports. Returns the soft limit now in force
// (at most INT_MAX), or -1 and errno (EINVAL for a negative limit).
int open_limit(int limit);
