// multi_echo - a test service on the multi-server skeleton: answers each
// request line with the same line; with the word "showfd" as "fd=N line",
// N being the connection's descriptor in the service.
//
// Words: flow (key 20), showfd.
#include "mail_server.h"
#include "msg.h"
#include "service_words.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

namespace {

VSTRING *request;
bool show_fd;

void multi_echo_service(VSTREAM *stream, char *, char **) {
    if (msg_verbose)
        msg_info("multi_echo: request");
    if (vstring_get(request, stream) == VSTREAM_EOF) {
        multi_server_disconnect(stream);
        return;
    }
    if (show_fd)
        vstream_fprintf(stream, "fd=%d ", vstream_fileno(stream));
    vstream_fwrite(stream, vstring_str(request), VSTRING_LEN(request));
    if (vstream_fflush(stream) != 0)
        multi_server_disconnect(stream);
}

} // namespace

int main(int argc, char **argv) {
    request = vstring_alloc(100);
    show_fd = service_word(argc, argv, "showfd");
    if (service_word(argc, argv, "flow"))
        multi_server_main(argc, argv, multi_echo_service, CA_MAIL_SERVER_IN_FLOW_DELAY,
                          CA_MAIL_SERVER_END);
    multi_server_main(argc, argv, multi_echo_service, CA_MAIL_SERVER_END);
}
