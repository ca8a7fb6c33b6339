// cryptrelay - the TLS proxy of a system built without TLS. A connection
// handed to it is closed at once, unread and unwritten, after one log line;
// the process goes on serving the next connection.
#include "mail_params.h"
#include "mail_server.h"
#include "msg.h"
#include "vstream.h"

// Recorded for the library version check.
extern const char mail_version_stamp[];
const char mail_version_stamp[] = VAR_MAIL_VERSION "=" DEF_MAIL_VERSION;

namespace {

void crly_service(VSTREAM *stream, char *, char **) {
    msg_info("TLS support is not compiled in -- exiting");
    event_server_disconnect(stream);
}

} // namespace

int main(int argc, char **argv) {
    event_server_main(argc, argv, crly_service, CA_MAIL_SERVER_END);
}
