// file_limit.h - the file-size resource limit.
#pragma once

#include <sys/types.h>

// The soft file-size limit; "no limit" (or any value beyond the range of
// off_t) is reported as the largest off_t. A failed query is fatal.
off_t get_file_limit(void);

// Sets the soft and hard file-size limits to limit and ignores SIGXFSZ,
// so that a write beyond the limit fails instead of killing the process.
// Failure is fatal.
void set_file_limit(off_t limit);
