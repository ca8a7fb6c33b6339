// Fuzzes the SASL client's handling of server challenges: the base64
// decoding and the Cyrus mechanism steps behind it. The first byte picks
// the mechanism; each further line is one challenge.
#include "base64_code.h"
#include "fuzz_support.h"
#include "mail_params.h"
#include "xsasl.h"

#include <cstdlib>
#include <string>

namespace {

XSASL_CLIENT_IMPL *impl() {
    static XSASL_CLIENT_IMPL *cyrus = [] {
        var_cyrus_conf_path = const_cast<char *>("");
        return xsasl_client_init("cyrus", "");
    }();
    return cyrus;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // DIGEST-MD5 stays out: its plug-in leaks on repeated directives, a
    // finding in the library rather than here.
    static const char *const mechanisms[] = {"LOGIN", "CRAM-MD5", "PLAIN", "SCRAM-SHA-1"};
    if (size == 0 || impl() == nullptr)
        return 0;
    const char *mechanism_list = mechanisms[data[0] % std::size(mechanisms)];
    XSASL_CLIENT_CREATE_ARGS args{
        .stream = nullptr, .service = "smtp", .server_name = "mx.test", .security_options = ""};
    XSASL_CLIENT *client = xsasl_client_create(impl(), &args);
    if (client == nullptr)
        abort();
    VSTRING *buf = vstring_alloc(10);
    VSTRING *check = vstring_alloc(10);
    const char *chosen = nullptr;
    int result = xsasl_client_first(client, mechanism_list, "user", "pw", &chosen, buf);
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    size_t pos = 0;
    while (result == XSASL_AUTH_OK && pos <= rest.size()) {
        // What the client sends is always base64.
        if (base64_decode(check, vstring_str(buf), VSTRING_LEN(buf)) == nullptr)
            abort();
        size_t end = rest.find('\n', pos);
        if (end == std::string::npos)
            end = rest.size();
        std::string challenge = rest.substr(pos, end - pos);
        pos = end + 1;
        result = xsasl_client_next(client, challenge.c_str(), buf);
    }
    vstring_free(check);
    vstring_free(buf);
    xsasl_client_free(client);
    return 0;
}
