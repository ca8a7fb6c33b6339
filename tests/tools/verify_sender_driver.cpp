// verify_sender_driver - makes and checks probe sender addresses through
// the running rewriting service, one request per input line:
//
//     make                 prints make_verify_sender_addr()
//     valid ADDRESS        prints valid_verify_sender_addr(), or "(null)"
//
// usage: verify_sender_driver [-t time]
//   -t time   the event loop's time, in seconds since the epoch
// Reads main.cf from MAIL_CONFIG (with the probe sender parameters in this
// program's own table) and works in the queue directory. Logging goes to
// standard error.
#include "mail_conf.h"
#include "mail_params.h"
#include "msg.h"
#include "msg_vstream.h"
#include "scoped.h"
#include "verify_sender_addr.h"
#include "verify_sender_addr_private.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

time_t fixed_time;

time_t fixed_clock() {
    return fixed_time;
}

} // namespace

int main(int argc, char **argv) {
    int ch;

    msg_vstream_init("verify_sender_driver", VSTREAM_ERR);
    while ((ch = getopt(argc, argv, "t:")) != -1) {
        if (ch != 't')
            msg_fatal("usage: %s [-t time]", argv[0]);
        fixed_time = atol(optarg);
        verify_sender_addr_clock(fixed_clock);
    }
    mail_conf_read();
    if (chdir(var_queue_dir) < 0)
        msg_fatal("chdir %s: %m", var_queue_dir);
    var_verify_sender = get_mail_conf_str(VAR_VERIFY_SENDER, DEF_VERIFY_SENDER, 0, 0);
    var_verify_sender_ttl = get_mail_conf_time(VAR_VERIFY_SENDER_TTL, DEF_VERIFY_SENDER_TTL, 0, 0);

    vstring_ptr line(vstring_alloc(100));
    while (vstring_get_nonl(line.get(), VSTREAM_IN) != VSTREAM_EOF) {
        char *text = vstring_str(line.get());
        if (strcmp(text, "make") == 0) {
            vstream_printf("%s\n", make_verify_sender_addr());
        } else if (strncmp(text, "valid ", 6) == 0) {
            const char *form = valid_verify_sender_addr(text + 6);
            vstream_printf("%s\n", form ? form : "(null)");
        } else {
            msg_fatal("unknown request: %s", text);
        }
        vstream_fflush(VSTREAM_OUT);
    }
    return 0;
}
