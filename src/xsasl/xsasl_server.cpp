// xsasl_server - the table of SASL server types.
#include "msg.h"
#include "xsasl.h"
#include "xsasl_cyrus.h"
#include "xsasl_dovecot.h"

#include <cstring>

namespace {

// Maps a type name to the function that sets it up. Lookup and listing both walk this table, so a
// new entry reaches both, listed in table order.
constexpr XSASL_SERVER_IMPL_INFO server_types[] = {
    {.server_type = "cyrus", .server_init = xsasl_cyrus_server_init},
    {.server_type = "dovecot", .server_init = xsasl_dovecot_server_init},
};

} // namespace

// The match is case-sensitive: "Cyrus" finds nothing, logs a warning and returns null.
XSASL_SERVER_IMPL *xsasl_server_init(const char *server_type, const char *path) {
    for (const auto &info : server_types)
        if (strcmp(server_type, info.server_type) == 0)
            return info.server_init(server_type, path);
    msg_warn("unsupported SASL server implementation: %s", server_type);
    return nullptr;
}

// The caller releases the result with argv_free().
ARGV *xsasl_server_types(void) {
    ARGV *types = argv_alloc(2);
    for (const auto &info : server_types)
        argv_add(types, info.server_type, (char *)nullptr);
    return types;
}
