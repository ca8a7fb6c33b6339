// mail_trigger.cpp - wake-up requests to internal services.
#include "mail_params.h"
#include "mail_proto.h"
#include "msg.h"
#include "mymalloc.h"
#include "trigger.h"
#include "warn_stat.h"

#include <cstring>
#include <sys/stat.h>

// The type of the file at the service's path, looked up on each call, decides between fifo and
// socket. The result stays -1 when the lookup fails or the file is neither; otherwise it is the
// trigger function's own. Both failures are logged here, so callers may ignore the result, as
// finish_file() does.
int mail_trigger(const char *service_class, const char *service, const char *request, ssize_t len) {
    struct stat st;
    int result = -1;
    char *path = mail_pathname(service_class, service);

    if (warn_stat(path, &st) < 0)
        msg_warn("unable to look up %s: %m", path);
    else if (S_ISFIFO(st.st_mode))
        result = fifo_trigger(path, request, len, var_trigger_timeout);
    else if (S_ISSOCK(st.st_mode))
        result = stream_trigger(path, request, len, var_trigger_timeout);
    else
        msg_warn("%s is not a socket or a fifo", path);
    myfree(path);
    return result;
}

int mail_flush_deferred(void) {
    // The request carries its length without the terminating null byte.
    return mail_trigger(MAIL_CLASS_PUBLIC, var_queue_service, MAIL_TRIGGER_FLUSH_DEFERRED,
                        strlen(MAIL_TRIGGER_FLUSH_DEFERRED));
}

int mail_flush_maildrop(void) {
    return mail_trigger(MAIL_CLASS_PUBLIC, var_pickup_service, MAIL_TRIGGER_WAKEUP,
                        strlen(MAIL_TRIGGER_WAKEUP));
}
