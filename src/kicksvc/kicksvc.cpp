// kicksvc - sends a wake-up request to a service of the mail system: the
// request bytes go unchanged to the endpoint of the given class and
// service, for example "kicksvc public pickup W".
#include "cmd_setup.h"
#include "events.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "msg.h"

#include <cstring>
#include <unistd.h>

namespace {

constexpr int kick_arg_count = 3;

[[noreturn]] void usage(const char *myname) {
    msg_fatal("usage: %s [-c config_dir] [-v] class service request", myname);
}

} // namespace

int main(int argc, char **argv) {
    const char *myname = cmd_setup_start(argv[0], CMD_SETUP_LOG_STDERR, 1);

    int ch;
    while ((ch = getopt(argc, argv, "c:v")) > 0) {
        switch (ch) {
        case 'c':
            cmd_setup_config_dir(optarg, 1);
            break;
        case 'v':
            msg_verbose++;
            break;
        default:
            usage(myname);
        }
    }
    if (argc - optind != kick_arg_count)
        usage(myname);
    const char *service_class = argv[optind];
    const char *service = argv[optind + 1];
    const char *request = argv[optind + 2];

    cmd_setup_read_config();
    if (chdir(var_queue_dir) < 0)
        msg_fatal("chdir %s: %m", var_queue_dir);

    if (mail_trigger(service_class, service, request, (ssize_t)strlen(request)) < 0) {
        msg_warn("Cannot contact class %s service %s - perhaps the mail system is down",
                 service_class, service);
        return 1;
    }
    event_drain(var_event_drain);
    return 0;
}
