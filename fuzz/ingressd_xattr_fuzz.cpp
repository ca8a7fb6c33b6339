// Fuzzes the XCLIENT and XFORWARD attribute parsers with client command
// lines, tokenized as the server does.
#include "fuzz_support.h"
#include "ingressd.h"
#include "ingressd_token.h"
#include "ingressd_xattr.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Values that reach the session are printable and free of the characters
// that change how a log line or header reads.
void check_neutered(const std::optional<std::string> &value) {
    if (!value)
        return;
    for (unsigned char ch : *value)
        if (ch < ' ' || ch > '~' || strchr(" <>()\\\";@", ch) != nullptr)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size);
    line.resize(strlen(line.c_str()));
    INGRESSD_TOKEN *argv;
    int argc = ingressd_token(line.data(), &argv);
    std::string reply;
    INGRESSD_XCLIENT_UPDATE xclient;
    INGRESSD_XFORWARD_UPDATE xforward;

    if (ingressd_xclient_parse(argc, argv, &xclient, &reply) != 0) {
        if (reply.compare(0, 4, "501 ") != 0)
            abort();
    } else {
        check_neutered(xclient.helo_name);
        if (xclient.addr.has_value() != xclient.rfc_addr.has_value())
            abort();
    }
    if (ingressd_xforward_parse(argc, argv, &xforward, &reply) != 0) {
        if (reply.compare(0, 4, "501 ") != 0)
            abort();
    } else {
        check_neutered(xforward.helo_name);
        check_neutered(xforward.ident);
        check_neutered(xforward.protocol);
        if ((xforward.flags & ~INGRESSD_XFORWARD_FLAG_CLIENT_MASK &
             ~(INGRESSD_XFORWARD_FLAG_IDENT | INGRESSD_XFORWARD_FLAG_DOMAIN)) != 0)
            abort();
    }
    return 0;
}
