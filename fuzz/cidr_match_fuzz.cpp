// Fuzzes cidr_match_parse() and cidr_match_execute(): network patterns of
// access lists and tables, and the client addresses they are tried on.
#include "cidr_match.h"
#include "fuzz_support.h"
#include "myaddrinfo.h"
#include "vstring.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <string>

// The input is a pattern, optionally followed by a newline and an
// address to try it on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t newline = input.find('\n');
    std::string pattern = input.substr(0, newline);
    std::string addr = newline == std::string::npos ? "192.0.2.1" : input.substr(newline + 1);
    CIDR_MATCH ip;
    VSTRING *why = vstring_alloc(10);

    if (cidr_match_parse(&ip, pattern.data(), why) == nullptr) {
        cidr_match_execute(&ip, addr.c_str());
        // The network address itself is always inside the network.
        MAI_HOSTADDR_STR net;
        if (inet_ntop(ip.addr_family, ip.net_bytes, net.buf, sizeof(net.buf)) == nullptr ||
            cidr_match_execute(&ip, net.buf) != &ip)
            abort();
    }
    vstring_free(why);
    return 0;
}
