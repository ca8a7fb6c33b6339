// debug_process.cpp - run a debugger on the current process.
#include "debug_process.h"

#include "mail_conf.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"

#include <cstdlib>

void debug_process(void) {
    const char *command = mail_conf_lookup_eval(VAR_DEBUG_COMMAND);

    if (command == nullptr || *command == 0)
        msg_fatal("no %s variable set up", VAR_DEBUG_COMMAND);
    char *saved = mystrdup(command);
    msg_info("running: %s", saved);
    // The debugger attaches to this process, so the wait is the point.
    (void)system(saved);
    myfree(saved);
}
