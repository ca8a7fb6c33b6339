// open_limit.cpp - the limit on open descriptors.
#include "open_limit.h"

#include <cerrno>
#include <climits>
#include <sys/resource.h>

int open_limit(int limit) {
    struct rlimit rl;

    if (limit < 0) {
        errno = EINVAL;
        return -1;
    }
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0)
        return -1;
    if (limit > 0) {
        // A request above the hard limit is lowered to it, as raising the hard limit takes
        // privilege: with a hard limit of 4096, asking for 5096 sets 4096.
        rl.rlim_cur = static_cast<rlim_t>(limit) > rl.rlim_max ? rl.rlim_max : limit;
        if (setrlimit(RLIMIT_NOFILE, &rl) < 0)
            return -1;
    }
    // RLIM_INFINITY and other values too large for an int come back as INT_MAX.
    return rl.rlim_cur > INT_MAX ? INT_MAX : static_cast<int>(rl.rlim_cur);
}
