// xsasl_client - the table of SASL client types.
#include "msg.h"
#include "xsasl.h"
#include "xsasl_cyrus.h"

#include <cstring>

namespace {

// Both functions below walk this table, so a new row makes a type selectable and listed at once.
constexpr XSASL_CLIENT_IMPL_INFO client_types[] = {
    {.client_type = "cyrus", .client_init = xsasl_cyrus_client_init},
};

} // namespace

// The name must match exactly, including case. An unknown type gives a warning and a null pointer,
// which the caller has to check for.
XSASL_CLIENT_IMPL *xsasl_client_init(const char *client_type, const char *path) {
    for (const auto &info : client_types)
        if (strcmp(client_type, info.client_type) == 0)
            return info.client_init(client_type, path);
    msg_warn("unsupported SASL client implementation: %s", client_type);
    return nullptr;
}

// Returns a newly allocated list, which the caller must free.
ARGV *xsasl_client_types(void) {
    ARGV *types = argv_alloc(1);
    for (const auto &info : client_types)
        argv_add(types, info.client_type, (char *)nullptr);
    return types;
}
