// single_server.cpp - the skeleton of services that serve one client
// connection at a time.
#include "mail_server.h"
#include "mail_server_private.h"
#include "master_proto.h"
#include "msg.h"
#include "vstream.h"

namespace {

// Serves one connection at a time from an event loop. single_server_main stores the service here
// before it starts to listen; single_server_accept then passes each accepted descriptor to
// single_server_wakeup, which runs the service to its end before the loop goes on. In stand-alone
// mode the service gets standard input instead.
SINGLE_SERVER_FN single_server_service;

constexpr const char *single_server_transports[] = {"inet", "unix", "pass", nullptr};

void single_server_wakeup(int fd) {
    MAIL_SERVER &ms = mail_server;

    if (msg_verbose)
        msg_info("connection established");
    VSTREAM *stream = mail_server_client_stream(fd);
    (void)mail_server_notify(MASTER_STATUS_BUSY);
    mail_server_flow_sleep();
    // The service must leave the stream open, because it is closed right after the call, before
    // this process reports itself available again.
    single_server_service(stream, ms.service_name, ms.argv);
    (void)vstream_fclose(stream);
    if (mail_server_notify(MASTER_STATUS_AVAILABLE) < 0)
        mail_server_master_gone(0, nullptr);
    if (msg_verbose)
        msg_info("connection closed");
    mail_server_count_use();
    mail_server_idle_reset();
}

void single_server_accept(int, void *context) {
    int time_left;
    int fd = mail_server_accept_one(context, &time_left);

    if (fd >= 0)
        single_server_wakeup(fd);
}

} // namespace

void single_server_main(int argc, char **argv, SINGLE_SERVER_FN service, ...) {
    va_list ap;

    single_server_service = service;
    va_start(ap, service);
    mail_server_start("single_server_main", argc, argv, ap, 0, single_server_transports, true);
    va_end(ap);

    if (mail_server.stand_alone)
        mail_server_serve_stdin(service);
    mail_server_listen(single_server_accept, mail_server_master_gone);
    while (mail_server_use_left())
        mail_server_loop_once();
    mail_server_exit();
}
