// get_hostname.cpp - this machine's host name.
#include "get_hostname.h"

#include "msg.h"
#include "mymalloc.h"
#include "valid_hostname.h"

#include <unistd.h>

// The first call looks up and checks the name; later calls return the same copy, which callers
// must not free.
const char *get_hostname(void) {
    static char *my_host_name;

    if (my_host_name == nullptr) {
        char namebuf[VALID_HOSTNAME_LEN + 2];
        if (gethostname(namebuf, sizeof(namebuf)) < 0)
            msg_fatal("gethostname: %m");
        // gethostname() need not terminate a name that it had to cut short.
        namebuf[VALID_HOSTNAME_LEN + 1] = 0;
        if (!valid_hostname(namebuf, DO_GRIPE))
            msg_fatal("unable to use my own hostname");
        my_host_name = mystrdup(namebuf);
    }
    return my_host_name;
}
