// post_message - posts one message through the public cleanup service, as
// the system posts its own notices: the envelope and the Received: and
// Date: header lines come from post_mail_fopen(), then the lines read from
// standard input (header lines, an empty line, the body). The
// configuration is MAIL_CONFIG's main.cf.
//
// usage: post_message [-f sender] recipient < message
//
// Prints "queue_id=<id>" and "status=<text>"; the exit status is 0 when
// the cleanup service accepted the message, 1 otherwise.
#include "cleanup_user.h"
#include "int_filt.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "msg.h"
#include "msg_vstream.h"
#include "post_mail.h"
#include "scoped.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <unistd.h>

int main(int argc, char **argv) {
    const char *sender = "";
    int ch;

    msg_vstream_init(argv[0], VSTREAM_ERR);
    while ((ch = getopt(argc, argv, "f:")) != -1) {
        switch (ch) {
        case 'f':
            sender = optarg;
            break;
        default:
            msg_fatal("usage: %s [-f sender] recipient < message", argv[0]);
        }
    }
    if (argc - optind != 1)
        msg_fatal("usage: %s [-f sender] recipient < message", argv[0]);
    mail_conf_read();
    if (chdir(var_queue_dir) < 0)
        msg_fatal("chdir %s: %m", var_queue_dir);

    vstring_ptr queue_id(vstring_alloc(20));
    VSTREAM *stream = post_mail_fopen(sender, argv[optind], INT_FILT_MASK_NONE, 0, queue_id.get());
    vstring_ptr line(vstring_alloc(100));
    int status = 0;
    while (status == 0 && vstring_get_nonl(line.get(), VSTREAM_IN) != VSTREAM_EOF)
        status = post_mail_buffer(stream, vstring_str(line.get()), VSTRING_LEN(line.get()));
    if (status == 0)
        status = post_mail_fclose(stream);
    else
        (void)post_mail_fclose(stream);
    vstream_printf("queue_id=%s\nstatus=%s\n", vstring_str(queue_id.get()),
                   cleanup_strerror(status));
    if (vstream_fflush(VSTREAM_OUT) != 0)
        msg_fatal("write standard output: %m");
    return status == 0 ? 0 : 1;
}
