// Fuzzes the interpretation of access-table values: whatever a table (or
// a client-chosen key's entry) answers, the engine yields a result or
// leaves the stage with a well-formed reply, and never crashes.
#include "fuzz_support.h"
#include "ingressd_check_alone.h"
#include "ingressd_check_int.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// A reply: code, blank, status, blank, printable text, at most 510 bytes.
void check_reply(const char *reply) {
    size_t len = strlen(reply);
    if (len < 10 || len > 510 || (reply[0] != '4' && reply[0] != '5') || reply[3] != ' ' ||
        reply[4] != reply[0])
        abort();
    for (const char *cp = reply; *cp; cp++)
        if (*cp < 32 || *cp == 127)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string value(reinterpret_cast<const char *>(data), size);
    value.resize(strlen(value.c_str()));
    // A "sleep" word in a value waits for real; that is its job. The host,
    // domain, recipient-table, verification, DNS-list and policy words ask
    // the resolver, DNS, the verify service or a policy server, none of
    // which a fuzzing process has.
    for (const char *word : {"sleep", "unknown", "fqdn", "unverified", "unlisted",
                             "recipient_maps", "mx_backup", "helo_hostname", "rbl", "rhsbl",
                             "dnswl", "rhswl", "policy"})
        if (strcasestr(value.c_str(), word))
            return 0;
    static char namaddr[] = "client.example[192.0.2.7]";
    static char recipient[] = "b@example.test";
    INGRESSD_STATE state;
    ingressd_check_alone_state(&state, namaddr);
    int result;
    try {
        result = check_table_result(&state, "texthash:t", value.c_str(), recipient, recipient,
                                    INGRESSD_NAME_RECIPIENT, CHECK_RECIP_ACL);
    } catch (const ingressd_check_abort &abort) {
        result = abort.result;
    }
    if (result == INGRESSD_CHECK_REJECT)
        check_reply(ingressd_check_last_reply());
    else if (result != INGRESSD_CHECK_OK && result != INGRESSD_CHECK_DUNNO)
        abort();
    ingressd_check_alone_free(&state);
    return 0;
}
