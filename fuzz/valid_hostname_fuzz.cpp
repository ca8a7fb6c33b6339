// Fuzzes the host-name and address checks that every name or address from
// the network passes (valid_hostname.h), and host_port().
#include "fuzz_support.h"
#include "host_port.h"
#include "valid_hostname.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// On success host and port are the defaults or texts inside buf.
void check_host_port(const std::string &input, const char *def_host, const char *def_service) {
    std::string buf = input;
    const char *host = nullptr;
    const char *port = nullptr;
    const char *begin = buf.data();
    const char *end = begin + buf.size();

    if (host_port(buf.data(), &host, def_host, &port, def_service) == nullptr) {
        if (host == nullptr || port == nullptr)
            abort();
        if (host != def_host && (host < begin || host >= end))
            abort();
        if (port != def_service && (port < begin || port >= end))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *name = text.c_str();

    int v4 = valid_ipv4_hostaddr(name, DO_GRIPE);
    int v6 = valid_ipv6_hostaddr(name, DO_GRIPE);
    int addr = valid_hostaddr(name, DO_GRIPE);
    valid_hostname(name, DO_GRIPE);
    if (addr != (strchr(name, ':') != nullptr ? v6 : v4))
        abort();

    check_host_port(text, nullptr, nullptr);
    check_host_port(text, "localhost", "smtp");
    return 0;
}
