// auto_clnt.cpp - connect on demand, disconnect when idle, old or closed.

#include "auto_clnt.h"

#include "connect.h"
#include "events.h"
#include "fd_mode.h"
#include "iostuff.h"
#include "msg.h"
#include "mymalloc.h"
#include "vstream.h"

#include <cstring>
#include <fcntl.h>
#include <string_view>

namespace {

struct transport_entry {
    const char *name;
    AUTO_CLNT_CONNECT_FN connect;
};

constexpr transport_entry transports[] = {
    {.name = "inet", .connect = inet_connect},
    {.name = "local", .connect = stream_connect},
    {.name = "unix", .connect = unix_connect},
};

void auto_clnt_close(AUTO_CLNT *client);

// The read callback and the idle timer. Any input or end of input while
// the client is idle means the server is going away (or talking out of
// turn): drop the connection rather than read it as a later reply.
void auto_clnt_event(int, void *context) {
    auto *client = static_cast<AUTO_CLNT *>(context);

    if (client->vstream == nullptr)
        msg_panic("auto_clnt_event: stream is closed");
    auto_clnt_close(client);
}

// The lifetime timer: a callback of its own, so that restarting the idle
// timer does not move it.
void auto_clnt_ttl_event(int event, void *context) {
    auto_clnt_event(event, context);
}

bool has_pending_input(VSTREAM *stream) {
    return vstream_peek(stream) > 0 || readable(vstream_fileno(stream));
}

void auto_clnt_open(AUTO_CLNT *client) {
    static const char myname[] = "auto_clnt_open";

    if (client->vstream != nullptr)
        msg_panic("%s: stream is open", myname);
    int fd = client->connect(client->endpoint, BLOCKING, client->timeout);
    if (fd < 0) {
        msg_warn("connect to %s: %m", client->endpoint);
        return;
    }
    if (msg_verbose)
        msg_info("%s: connected to %s", myname, client->endpoint);
    close_on_exec(fd, CLOSE_ON_EXEC);
    client->vstream = vstream_fdopen(fd, O_RDWR);
    vstream_control(client->vstream, CA_VSTREAM_CTL_PATH(client->endpoint),
                    CA_VSTREAM_CTL_TIMEOUT(client->timeout), CA_VSTREAM_CTL_END);
    event_enable_read(fd, auto_clnt_event, client);
    if (client->max_idle > 0)
        event_request_timer(auto_clnt_event, client, client->max_idle);
    if (client->max_ttl > 0)
        event_request_timer(auto_clnt_ttl_event, client, client->max_ttl);
}

void auto_clnt_close(AUTO_CLNT *client) {
    static const char myname[] = "auto_clnt_close";

    if (client->vstream == nullptr)
        msg_panic("%s: stream is closed", myname);
    if (msg_verbose)
        msg_info("%s: disconnect %s stream", myname, VSTREAM_PATH(client->vstream));
    event_disable_readwrite(vstream_fileno(client->vstream));
    event_cancel_timer(auto_clnt_event, client);
    event_cancel_timer(auto_clnt_ttl_event, client);
    vstream_fclose(client->vstream);
    client->vstream = nullptr;
}

} // namespace

AUTO_CLNT *auto_clnt_create(const char *service, int timeout, int max_idle, int max_ttl) {
    static const char myname[] = "auto_clnt_create";
    const char *colon = strchr(service, ':');

    if (colon == nullptr || colon == service || colon[1] == 0)
        msg_fatal("need service transport:endpoint instead of \"%s\"", service);
    std::string_view transport(service, static_cast<size_t>(colon - service));
    const char *endpoint = colon + 1;
    if (msg_verbose)
        msg_info("%s: transport=%.*s endpoint=%s", myname, static_cast<int>(transport.size()),
                 transport.data(), endpoint);

    AUTO_CLNT_CONNECT_FN connect = nullptr;
    for (const transport_entry &t : transports)
        if (transport == t.name)
            connect = t.connect;
    if (connect == nullptr)
        msg_fatal("invalid transport name: %.*s in service: %s", static_cast<int>(transport.size()),
                  transport.data(), service);

    auto *client = static_cast<AUTO_CLNT *>(mymalloc(sizeof(AUTO_CLNT)));
    *client = AUTO_CLNT{
        .vstream = nullptr,
        .endpoint = mystrdup(endpoint),
        .timeout = timeout,
        .max_idle = max_idle,
        .max_ttl = max_ttl,
        .connect = connect,
    };
    return client;
}

VSTREAM *auto_clnt_access(AUTO_CLNT *client) {
    // Input before a request (buffered, or on the connection while the
    // event loop did not run) is an end of input, something unsolicited
    // or what is left of an earlier reply: never the next answer.
    if (client->vstream != nullptr && has_pending_input(client->vstream)) {
        if (msg_verbose)
            msg_info("auto_clnt_access: %s: unread input: reconnecting", client->endpoint);
        auto_clnt_close(client);
    }
    if (client->vstream == nullptr)
        auto_clnt_open(client);
    else if (client->max_idle > 0)
        event_request_timer(auto_clnt_event, client, client->max_idle);
    return client->vstream;
}

void auto_clnt_recover(AUTO_CLNT *client) {
    if (client->vstream != nullptr)
        auto_clnt_close(client);
}

const char *auto_clnt_name(AUTO_CLNT *client) {
    return client->endpoint;
}

void auto_clnt_free(AUTO_CLNT *client) {
    if (client->vstream != nullptr)
        auto_clnt_close(client);
    myfree(client->endpoint);
    myfree(client);
}
