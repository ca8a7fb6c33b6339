// mail_server_restart - the restart of a service whose tables changed.
#include "dict.h"
#include "mail_server.h"
#include "msg.h"

#include <cstdlib>

void mail_server_restart_if_tables_changed(void) {
    if (const char *table = dict_changed_name()) {
        msg_info("table %s has changed -- restarting", table);
        exit(0);
    }
}
