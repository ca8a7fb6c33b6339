// Fuzzes main.cf as the mail system reads it: the lines loaded into the
// configuration table, then every value expanded as a program expands it
// (mail_conf_lookup_eval(), mail_conf_eval_once()).
//
// A value with a macro syntax error, a loop or too much work is fatal in
// mail_conf_eval(): each value is first expanded with mac_expand(), which
// only reports the error, and evaluated by mail_conf only when that
// succeeded; both results must agree.
#include "dict.h"
#include "fuzz_support.h"
#include "mac_expand.h"
#include "mail_conf.h"
#include "main_cf_lines.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>

namespace {

const char *config_lookup(const char *name, int, void *) {
    return mail_conf_lookup(name);
}

// mail_conf's evaluation of value must equal a non-fatal expansion of it.
void check_eval(VSTRING *expected, const char *value, int flags,
                const char *(*eval)(const char *)) {
    if (mac_expand(expected, value, flags, nullptr, config_lookup, nullptr) & MAC_PARSE_FAILED)
        return;
    if (strcmp(eval(value), vstring_str(expected)) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto lines = main_cf_load(CONFIG_DICT, data, size);
    if (!lines)
        return 0;
    VSTRING *expected = vstring_alloc(100);
    for (const auto &[name, value] : *lines) {
        check_eval(expected, value.c_str(), MAC_EXP_FLAG_NESTED, mail_conf_eval);
        check_eval(expected, value.c_str(), MAC_EXP_FLAG_NONE, mail_conf_eval_once);
    }
    vstring_free(expected);
    mail_conf_flush();
    return 0;
}
