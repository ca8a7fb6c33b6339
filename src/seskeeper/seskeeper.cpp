// seskeeper - the TLS session manager of a system built without TLS. It
// exists so that a master.cf naming it starts cleanly: a client that sends
// a request gets its connection closed, unread and unanswered, after one
// log line; the process goes on serving the next client.
#include "mail_params.h"
#include "mail_server.h"
#include "msg.h"
#include "vstream.h"

// Recorded for the library version check.
extern const char mail_version_stamp[];
const char mail_version_stamp[] = VAR_MAIL_VERSION "=" DEF_MAIL_VERSION;

namespace {

void seskeeper_service(VSTREAM *stream, char *, char **) {
    msg_info("TLS support is not compiled in -- exiting");
    multi_server_disconnect(stream);
}

} // namespace

int main(int argc, char **argv) {
    multi_server_main(argc, argv, seskeeper_service, CA_MAIL_SERVER_END);
}
