// Fuzzes the screening cache's value parser on arbitrary stored text: the
// first byte says which tests are enabled. Parsing must set only NEW and
// the to-do flags of enabled tests, and what it read must print and parse
// back to the same stamps.
#include "fuzz_support.h"
#include "screend.h"
#include "vstring.h"

#include <cstdlib>
#include <string>

namespace {

char empty_text[] = "";
char on_text[] = "on";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    unsigned enabled = data[0];
    var_gvs_greet_banner = enabled & 1 ? on_text : empty_text;
    var_gvs_dnsbl_sites = enabled & 2 ? on_text : empty_text;
    var_gvs_pipel_enable = (enabled & 4) != 0;
    var_gvs_nsmtp_enable = (enabled & 8) != 0;
    var_gvs_barlf_enable = (enabled & 16) != 0;
    std::string value(reinterpret_cast<const char *>(data + 1), size - 1);
    value = value.c_str(); // stored values end at the first NUL

    constexpr time_t now = 1700000000;
    GVS_STATE state{};
    gvs_parse_tests(&state, value.c_str(), now);
    if (state.flags & ~(GVS_FLAG_NEW | GVS_FLAG_ANY_TODO))
        abort();

    VSTRING *buf = vstring_alloc(60);
    state.flags |= GVS_FLAG_PENAL_UPDATE;
    GVS_STATE again{};
    gvs_parse_tests(&again, gvs_print_tests(buf, &state), now);
    if (again.pregr_stamp != state.pregr_stamp || again.dnsbl_stamp != state.dnsbl_stamp ||
        again.pipel_stamp != state.pipel_stamp || again.nsmtp_stamp != state.nsmtp_stamp ||
        again.barlf_stamp != state.barlf_stamp || again.penal_stamp != state.penal_stamp)
        abort();
    vstring_free(buf);
    return 0;
}
