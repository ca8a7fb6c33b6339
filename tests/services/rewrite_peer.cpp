// rewrite_peer - a stand-in for the rewriting service in the system tests
// and benches, on the multi-server skeleton: answers "rewrite" requests by
// appending "@" and myhostname to a non-empty address without "@", and
// returns any other address unchanged. No other request is known.
#include "attr.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "msg.h"
#include "rewrite_clnt.h"
#include "vstream.h"
#include "vstring.h"

#include <cstring>

namespace {

VSTRING *request;
VSTRING *rule;
VSTRING *address;

void rewrite_peer_service(VSTREAM *stream, char *, char **) {
    if (attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_STR(MAIL_ATTR_REQ, request),
                   RECV_ATTR_STR(MAIL_ATTR_RULE, rule), RECV_ATTR_STR(MAIL_ATTR_ADDR, address),
                   ATTR_TYPE_END) != 3 ||
        strcmp(vstring_str(request), REWRITE_ADDR) != 0) {
        multi_server_disconnect(stream);
        return;
    }
    if (VSTRING_LEN(address) > 0 && strchr(vstring_str(address), '@') == nullptr)
        vstring_sprintf_append(address, "@%s", var_myhostname);
    attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_FLAGS, 0),
                SEND_ATTR_STR(MAIL_ATTR_ADDR, vstring_str(address)), ATTR_TYPE_END);
    if (vstream_fflush(stream) != 0)
        multi_server_disconnect(stream);
}

} // namespace

int main(int argc, char **argv) {
    request = vstring_alloc(20);
    rule = vstring_alloc(20);
    address = vstring_alloc(100);
    multi_server_main(argc, argv, rewrite_peer_service, CA_MAIL_SERVER_END);
}
