// params_driver - reads main.cf and the global parameters the way every
// program does at start-up, then prints what the system tests ask for:
//
//     name = value                    for each name argument (expanded)
//     mynetworks_style = X: networks  with -n, for X = class, subnet, host
//
// usage: params_driver [-n] [-D] [name ...]
//   -n  the default mynetworks of the interfaces in use, in each style
//   -D  print the built-in configuration directory and stop
// Logging goes to standard error; bad parameters end it fatally.
#include "mail_conf.h"
#include "mail_dirs.h"
#include "mail_params.h"
#include "msg.h"
#include "msg_vstream.h"
#include "mynetworks.h"
#include "own_inet_addr.h"
#include "safe.h"
#include "vstream.h"
#include "vstring.h"

#include <initializer_list>
#include <unistd.h>

int main(int argc, char **argv) {
    int show_networks = 0;
    int ch;

    msg_vstream_init("params_driver", VSTREAM_ERR);
    while ((ch = getopt(argc, argv, "nD")) != -1) {
        switch (ch) {
        case 'n':
            show_networks = 1;
            break;
        case 'D':
            vstream_printf("%s\n", DEF_CONFIG_DIR);
            vstream_fflush(VSTREAM_OUT);
            return 0;
        default:
            msg_fatal("usage: %s [-n] [-D] [name ...]", argv[0]);
        }
    }

    mail_conf_read();
    for (int i = optind; i < argc; i++) {
        const char *value = mail_conf_lookup_eval(argv[i]);
        if (value != nullptr)
            vstream_printf("%s = %s\n", argv[i], value);
        else
            vstream_printf("%s: not set\n", argv[i]);
    }
    if (show_networks) {
        VSTRING *buf = vstring_alloc(100);
        for (const char *style :
             {MYNETWORKS_STYLE_CLASS, MYNETWORKS_STYLE_SUBNET, MYNETWORKS_STYLE_HOST})
            vstream_printf(
                "%s = %s: %s\n", VAR_MYNETWORKS_STYLE, style,
                mynetworks_build(buf, own_inet_addr_list(), own_inet_mask_list(), style));
        vstring_free(buf);
    }
    if (vstream_fflush(VSTREAM_OUT) != 0)
        msg_fatal("write standard output: %m");
    // A set-id process cannot be inspected by the leak checker of the
    // sanitizer builds, which would turn the exit into a failure.
    if (unsafe())
        _exit(0);
    return 0;
}
