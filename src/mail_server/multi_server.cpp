// multi_server.cpp - the skeleton of services that keep many client
// connections and answer one request per callback.
#include "events.h"
#include "fd_mode.h"
#include "mail_params.h"
#include "mail_server.h"
#include "mail_server_private.h"
#include "master_proto.h"
#include "msg.h"
#include "vstream.h"

namespace {

MULTI_SERVER_FN multi_server_service;

// The connection whose requests are being served, until it is ended.
VSTREAM *multi_server_current;

constexpr const char *multi_server_transports[] = {"inet", "unix", "pass", nullptr};

void multi_server_execute(int, void *context) {
    MAIL_SERVER &ms = mail_server;
    VSTREAM *stream = static_cast<VSTREAM *>(context);

    if (peekfd(vstream_fileno(stream)) <= 0) {
        multi_server_disconnect(stream);
        return;
    }

    // A request that arrived with the previous one sits in the stream
    // buffer and never makes the descriptor readable again: serve it now,
    // as long as the service takes some of it each time.
    multi_server_current = stream;
    for (;;) {
        ssize_t before = vstream_peek(stream);
        (void)mail_server_notify(MASTER_STATUS_BUSY);
        multi_server_service(stream, ms.service_name, ms.argv);
        if (mail_server_notify(MASTER_STATUS_AVAILABLE) < 0)
            mail_server_master_gone(0, nullptr);
        if (multi_server_current != stream)
            return; // the service ended the connection
        ssize_t after = vstream_peek(stream);
        if (after <= 0 || (before > 0 && after >= before))
            break;
    }
    multi_server_current = nullptr;
}

void multi_server_enable_read(int, void *context) {
    VSTREAM *stream = static_cast<VSTREAM *>(context);

    event_enable_read(vstream_fileno(stream), multi_server_execute, stream);
}

void multi_server_accept(int, void *context) {
    VSTREAM *stream = mail_server_accept_client(context);

    if (stream == nullptr)
        return;
    if (mail_server_flow_token())
        event_enable_read(vstream_fileno(stream), multi_server_execute, stream);
    else
        event_request_timer(multi_server_enable_read, stream, var_in_flow_delay);
}

void multi_server_forget(VSTREAM *stream) {
    event_disable_readwrite(vstream_fileno(stream));
    (void)event_cancel_timer(multi_server_enable_read, stream);
    if (multi_server_current == stream)
        multi_server_current = nullptr;
}

} // namespace

void multi_server_disconnect(VSTREAM *stream) {
    mail_server_end_client(stream, multi_server_forget);
}

int multi_server_drain(void) {
    return mail_server_drain("multi_server_drain");
}

void multi_server_main(int argc, char **argv, MULTI_SERVER_FN service, ...) {
    va_list ap;

    multi_server_service = service;
    va_start(ap, service);
    mail_server_start("multi_server_main", argc, argv, ap, MAIL_SERVER_TAKES_PRE_DISCONN,
                      multi_server_transports, false);
    va_end(ap);

    if (mail_server.stand_alone)
        mail_server_serve_stdin(service);
    mail_server_listen(multi_server_accept, mail_server_master_gone);
    while (mail_server_use_left() || mail_server.client_count > 0)
        mail_server_loop_once();
    mail_server_exit();
}
