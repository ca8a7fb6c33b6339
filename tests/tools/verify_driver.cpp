// verify_driver - address verification requests through the real client,
// one per line of standard input, for the system tests:
//
//     query address                  -> "status=%d recipient_status=%d reason=%s"
//     update address status reason   -> "status=%d"
//
// Reads main.cf from MAIL_CONFIG and works in the queue directory, like
// a mail program. Logging goes to standard error.
#include "mail_conf.h"
#include "mail_params.h"
#include "msg.h"
#include "msg_vstream.h"
#include "stringops.h"
#include "verify_clnt.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int, char **argv) {
    msg_vstream_init(argv[0], VSTREAM_ERR);
    mail_conf_read();
    if (chdir(var_queue_dir) < 0)
        msg_fatal("chdir %s: %m", var_queue_dir);
    VSTRING *line = vstring_alloc(100);
    VSTRING *why = vstring_alloc(100);
    while (vstring_get_nonl(line, VSTREAM_IN) != VSTREAM_EOF) {
        char *cp = vstring_str(line);
        const char *command = mystrtok(&cp, " ");
        const char *addr = mystrtok(&cp, " ");
        if (command == nullptr || addr == nullptr)
            msg_fatal("bad request line");
        if (strcmp(command, "query") == 0) {
            int addr_status = -1;
            int status = verify_clnt_query(addr, &addr_status, why);
            vstream_printf("status=%d recipient_status=%d reason=%s\n", status, addr_status,
                           status == 0 ? vstring_str(why) : "");
        } else if (strcmp(command, "update") == 0) {
            const char *addr_status = mystrtok(&cp, " ");
            if (addr_status == nullptr)
                msg_fatal("update without status");
            while (*cp == ' ')
                cp++;
            vstream_printf("status=%d\n", verify_clnt_update(addr, atoi(addr_status), cp));
        } else {
            msg_fatal("unknown request %s", command);
        }
        vstream_fflush(VSTREAM_OUT);
    }
    return 0;
}
