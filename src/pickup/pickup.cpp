// pickup - the pickup service. Every wake-up (dropq's "W" for a new file,
// the master's periodic one) scans the maildrop queue and hands each
// complete file to the cleanup service, passes repeating while one
// removes a file.
#include "pickup.h"

#include "input_transp.h"
#include "mail_open_ok.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "mail_server.h"
#include "msg.h"
#include "mymalloc.h"
#include "pickup_params.h"
#include "remove.h"
#include "scan_dir.h"
#include "set_ugid.h"
#include "watchdog.h"

#include <unistd.h>

namespace {

// One pass over the top of the maildrop directory: true when it removed
// a file, so that another pass is worth it.
bool pickup_pass(void) {
    SCAN_DIR *scan = scan_dir_open(MAIL_QUEUE_MAILDROP);
    bool removed = false;
    struct stat st;
    const char *path;

    while (const char *id = scan_dir_next(scan)) {
        if (mail_open_ok(MAIL_QUEUE_MAILDROP, id, &st, &path) != MAIL_OPEN_YES)
            continue;
        watchdog_pat();
        PICKUP_INFO info;
        pickup_init(&info);
        info.path = mystrdup(path);
        if (pickup_file(&info) == REMOVE_MESSAGE_FILE) {
            if (REMOVE(info.path) < 0)
                msg_warn("remove %s: %m", info.path);
            else
                removed = true;
        }
        myfree(info.path);
        pickup_free(&info);
    }
    scan_dir_close(scan);
    return removed;
}

void pickup_service(char *, ssize_t, char *, char **argv) {
    if (argv[0] != nullptr)
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    while (pickup_pass())
        ;
}

void pickup_post_init(char *, char **) {
    if (getuid() != var_owner_uid)
        set_ugid(var_owner_uid, var_owner_gid);
    pickup_input_transp_mask = input_transp_mask("receive_override_options", var_input_transp);
}

} // namespace

int main(int argc, char **argv) {
    trigger_server_main(argc, argv, pickup_service, CA_MAIL_SERVER_STR_TABLE(pickup_str_table),
                        CA_MAIL_SERVER_POST_INIT(pickup_post_init), CA_MAIL_SERVER_SOLITARY,
                        CA_MAIL_SERVER_WATCHDOG(&var_daemon_timeout), CA_MAIL_SERVER_END);
}
