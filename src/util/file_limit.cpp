// file_limit.cpp - the file-size resource limit.
#include "file_limit.h"

#include "msg.h"

#include <csignal>
#include <limits>
#include <sys/resource.h>

off_t get_file_limit(void) {
    struct rlimit rlim;

    if (getrlimit(RLIMIT_FSIZE, &rlim) < 0)
        msg_fatal("getrlimit: %m");
    constexpr off_t off_t_max = std::numeric_limits<off_t>::max();
    // RLIM_INFINITY is the largest rlim_t, which does not fit an off_t.
    if (rlim.rlim_cur == RLIM_INFINITY || rlim.rlim_cur > static_cast<rlim_t>(off_t_max))
        return off_t_max;
    return static_cast<off_t>(rlim.rlim_cur);
}

void set_file_limit(off_t limit) {
    struct rlimit rlim;

    rlim.rlim_cur = rlim.rlim_max = static_cast<rlim_t>(limit);
    if (setrlimit(RLIMIT_FSIZE, &rlim) < 0)
        msg_fatal("setrlimit: %m");
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
        msg_fatal("signal(SIGXFSZ,SIG_IGN): %m");
}
