// single_echo - a test service on the single-server skeleton: answers each
// line of a client with the same line until the client closes.
//
// Words: solitary, unlimited, privileged (keys 15, 16, 18).
#include "mail_server.h"
#include "service_words.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

namespace {

void single_echo_service(VSTREAM *stream, char *, char **) {
    VSTRING *line = vstring_alloc(100);

    while (vstring_get(line, stream) != VSTREAM_EOF) {
        vstream_fwrite(stream, vstring_str(line), VSTRING_LEN(line));
        if (vstream_fflush(stream) != 0)
            break;
    }
    vstring_free(line);
}

} // namespace

int main(int argc, char **argv) {
    if (service_word(argc, argv, "solitary"))
        single_server_main(argc, argv, single_echo_service, CA_MAIL_SERVER_SOLITARY,
                           CA_MAIL_SERVER_END);
    if (service_word(argc, argv, "unlimited"))
        single_server_main(argc, argv, single_echo_service, CA_MAIL_SERVER_UNLIMITED,
                           CA_MAIL_SERVER_END);
    if (service_word(argc, argv, "privileged"))
        single_server_main(argc, argv, single_echo_service, CA_MAIL_SERVER_PRIVILEGED,
                           CA_MAIL_SERVER_END);
    single_server_main(argc, argv, single_echo_service, CA_MAIL_SERVER_END);
}
