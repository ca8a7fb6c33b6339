// event_echo - a test service on the event-server skeleton: owns each
// connection and answers each line with the same line from its own read
// callback. "drain" is answered "drained PID" from the process that goes
// on serving without listeners; end of input ends the connection.
//
// Words: slowexit (key 21: after a master disconnect the process ends
// itself once its last connection is gone).
#include "events.h"
#include "mail_server.h"
#include "msg.h"
#include "service_words.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

VSTRING *request;
bool master_gone;
int connections;

void event_echo_close(VSTREAM *stream) {
    event_disable_readwrite(vstream_fileno(stream));
    event_server_disconnect(stream);
    if (--connections == 0 && master_gone)
        exit(0);
}

void event_echo_read(int, void *context) {
    VSTREAM *stream = static_cast<VSTREAM *>(context);

    if (vstring_get(request, stream) == VSTREAM_EOF) {
        event_echo_close(stream);
        return;
    }
    if (strcmp(vstring_str(request), "drain\n") == 0) {
        if (event_server_drain() < 0)
            msg_fatal("drain: %m");
        vstream_fprintf(stream, "drained %ld\n", static_cast<long>(getpid()));
    } else {
        vstream_fwrite(stream, vstring_str(request), VSTRING_LEN(request));
    }
    if (vstream_fflush(stream) != 0)
        event_echo_close(stream);
}

void event_echo_service(VSTREAM *stream, char *, char **) {
    connections++;
    event_enable_read(vstream_fileno(stream), event_echo_read, stream);
}

void event_echo_slow_exit(char *, char **) {
    msg_info("slow exit with %d connections", connections);
    master_gone = true;
    if (connections == 0)
        exit(0);
}

} // namespace

int main(int argc, char **argv) {
    request = vstring_alloc(100);
    if (service_word(argc, argv, "slowexit"))
        event_server_main(argc, argv, event_echo_service,
                          CA_MAIL_SERVER_SLOW_EXIT(event_echo_slow_exit), CA_MAIL_SERVER_END);
    event_server_main(argc, argv, event_echo_service, CA_MAIL_SERVER_END);
}
