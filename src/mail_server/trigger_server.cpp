// trigger_server.cpp - the skeleton of services woken by short requests on
// a FIFO or a stream endpoint.
#include "fd_mode.h"
#include "iostuff.h"
#include "mail_server.h"
#include "mail_server_private.h"
#include "master_proto.h"
#include "msg.h"
#include "vstream.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace {

// Runs a service once for each short request, which is read into a buffer rather than handed over
// as a stream. trigger_server_main stores the service here and picks one of two accept callbacks
// by transport; both lead to trigger_server_wakeup, which reads the request, calls the service and
// counts one use. The loop ends when no use is left. Stand-alone mode serves a single request from
// standard input.
TRIGGER_SERVER_FN trigger_server_service;

constexpr const char *trigger_server_transports[] = {"unix", "fifo", "pass", nullptr};
constexpr int trigger_buf_size = 1024;
constexpr int trigger_read_wait_sec = 10;
constexpr int trigger_default_watchdog_sec = 1000;

// One read of at most 1024 bytes is one request; what a FIFO holds beyond
// that is the next trigger.
void trigger_server_wakeup(int fd) {
    MAIL_SERVER &ms = mail_server;
    // The extra byte leaves room for the terminator: a full read of 1024 bytes sets buf[1024].
    char buf[trigger_buf_size + 1];

    (void)mail_server_notify(MASTER_STATUS_BUSY);
    mail_server_flow_sleep();
    ssize_t len = read(fd, buf, trigger_buf_size);
    // An empty read still calls the service, with length 0 and an empty string. A failed read
    // skips the call but counts as a use all the same.
    if (len >= 0) {
        buf[len] = 0;
        trigger_server_service(buf, len, ms.service_name, ms.argv);
    }
    if (mail_server_notify(MASTER_STATUS_AVAILABLE) < 0)
        mail_server_master_gone(0, nullptr);
    mail_server_idle_reset();
    mail_server_count_use();
}

void trigger_server_accept_fifo(int, void *context) {
    MAIL_SERVER &ms = mail_server;
    int listen_fd = static_cast<int>(reinterpret_cast<intptr_t>(context));

    mail_server_unlock();
    if (msg_verbose)
        msg_info("%s: trigger arrived", "trigger_server_accept_fifo");
    if (ms.pre_accept)
        ms.pre_accept(ms.service_name, ms.argv);
    // This descriptor is the FIFO itself, so unlike an accepted connection it is not closed
    // afterwards.
    trigger_server_wakeup(listen_fd);
}

void trigger_server_accept_stream(int, void *context) {
    if (msg_verbose)
        msg_info("%s: trigger arrived", "trigger_server_accept_stream");
    int time_left;
    // time_left is put back below when the client stays silent, so that such a client does not
    // earn the process a fresh idle period.
    int fd = mail_server_accept_one(context, &time_left);
    if (fd < 0)
        return;
    if (!mail_server_accepted_ready())
        close_on_exec(fd, CLOSE_ON_EXEC);
    // A client that sends nothing is dropped without a call.
    if (read_wait(fd, trigger_read_wait_sec) == 0)
        trigger_server_wakeup(fd);
    else
        mail_server_idle_restore(time_left);
    (void)close(fd);
}

[[noreturn]] void trigger_server_stand_alone(void) {
    MAIL_SERVER &ms = mail_server;
    char buf[trigger_buf_size + 1];

    ssize_t len = read(STDIN_FILENO, buf, trigger_buf_size);
    if (len <= 0)
        msg_fatal("read: %m");
    buf[len] = 0;
    trigger_server_service(buf, len, ms.service_name, ms.argv);
    (void)vstream_fflush(VSTREAM_IN);
    mail_server_exit();
}

} // namespace

void trigger_server_main(int argc, char **argv, TRIGGER_SERVER_FN service, ...) {
    va_list ap;

    trigger_server_service = service;
    // The default has to be in place before mail_server_start goes through the caller's list,
    // which may carry a watchdog setting.
    mail_server.watchdog_sec = trigger_default_watchdog_sec;
    va_start(ap, service);
    mail_server_start("trigger_server_main", argc, argv, ap, MAIL_SERVER_TAKES_WATCHDOG,
                      trigger_server_transports, true);
    va_end(ap);

    if (mail_server.stand_alone)
        trigger_server_stand_alone();
    mail_server_listen(mail_server.transport == mail_server_transport::fifo
                           ? trigger_server_accept_fifo
                           : trigger_server_accept_stream,
                       mail_server_master_gone);
    while (mail_server_use_left())
        mail_server_loop_once();
    mail_server_exit();
}
