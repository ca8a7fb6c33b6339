// cryptrelay - the TLS proxy of a system built without TLS. A connection
// handed to it is closed at once, unread and unwritten, after one log line;
// the process goes on serving the next connection. It reads its TLS
// settings, which have no effect.
#include "cryptrelay_params.h"
#include "mail_params.h"
#include "mail_server.h"
#include "msg.h"
#include "tls_params.h"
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
    // The shared tables first: the proxy's defaults name their settings.
    event_server_main(argc, argv, crly_service, CA_MAIL_SERVER_TLS_SERVER_TABLES,
                      CA_MAIL_SERVER_TLS_LIBRARY_TABLES, CA_MAIL_SERVER_TIME_TABLE(crly_time_table),
                      CA_MAIL_SERVER_BOOL_TABLE(crly_bool_table),
                      CA_MAIL_SERVER_STR_TABLE(crly_str_table),
                      CA_MAIL_SERVER_NINT_TABLE(crly_nint_table),
                      CA_MAIL_SERVER_NBOOL_TABLE(crly_nbool_table), CA_MAIL_SERVER_END);
}
