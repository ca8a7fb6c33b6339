// event_server.cpp - the skeleton of services that take over each
// connection and drive it from the event loop themselves.
#include "events.h"
#include "mail_params.h"
#include "mail_server.h"
#include "mail_server_private.h"
#include "master_proto.h"
#include "msg.h"
#include "vstream.h"

namespace {

// Runs a service that is handed each new connection once and then handles it through its own event
// callbacks. Accepting yields a stream, which goes to the service at once or, for want of a flow
// token, after a delay. The service must later call event_server_disconnect for that stream,
// because the main loop counts open clients and does not end while one remains. This pointer is
// set before start-up and used for every connection.
MULTI_SERVER_FN event_server_service;

constexpr const char *event_server_transports[] = {"inet", "unix", "pass", nullptr};
constexpr int event_default_watchdog_sec = 1000;

// With a slow-exit callback the service finishes its connections and ends
// the process itself.
void event_server_master_gone(int, void *) {
    MAIL_SERVER &ms = mail_server;

    if (msg_verbose)
        msg_info("master disconnect -- exiting");
    // A closed status channel stays readable, so without this the loop would call back again and
    // again while a slow exit finishes.
    event_disable_readwrite(MASTER_STATUS_FD);
    if (ms.slow_exit)
        ms.slow_exit(ms.service_name, ms.argv);
    else
        mail_server_exit();
}

void event_server_execute(int, void *context) {
    MAIL_SERVER &ms = mail_server;
    VSTREAM *stream = static_cast<VSTREAM *>(context);

    (void)mail_server_notify(MASTER_STATUS_BUSY);
    event_server_service(stream, ms.service_name, ms.argv);
    // A failed notice is taken as the loss of the master and leads to the same exit path.
    if (mail_server_notify(MASTER_STATUS_AVAILABLE) < 0)
        event_server_master_gone(0, nullptr);
}

void event_server_accept(int, void *context) {
    VSTREAM *stream = mail_server_accept_client(context);

    if (stream == nullptr)
        return;
    // The delay is a timer and not a sleep, since a sleep would stall the other clients of this
    // process.
    if (mail_server_flow_token())
        event_server_execute(0, stream);
    else
        event_request_timer(event_server_execute, stream, var_in_flow_delay);
}

} // namespace

// The service has already removed its event callbacks for the descriptor.
void event_server_disconnect(VSTREAM *stream) {
    mail_server_end_client(stream, nullptr);
}

int event_server_drain(void) {
    return mail_server_drain("event_server_drain");
}

void event_server_main(int argc, char **argv, MULTI_SERVER_FN service, ...) {
    va_list ap;

    event_server_service = service;
    // Set before start-up handles the keys, so that a watchdog key from the service replaces this
    // default.
    mail_server.watchdog_sec = event_default_watchdog_sec;
    va_start(ap, service);
    mail_server_start("event_server_main", argc, argv, ap,
                      MAIL_SERVER_TAKES_PRE_DISCONN | MAIL_SERVER_TAKES_WATCHDOG |
                          MAIL_SERVER_TAKES_SLOW_EXIT,
                      event_server_transports, false);
    va_end(ap);

    if (mail_server.stand_alone)
        mail_server_serve_stdin(service);
    mail_server_listen(event_server_accept, event_server_master_gone);
    // With the use limit reached, the loop goes on until the last client has left.
    while (mail_server_use_left() || mail_server.client_count > 0)
        mail_server_loop_once();
    mail_server_exit();
}
