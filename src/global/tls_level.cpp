// tls_level - names of the TLS security levels.
#include "tls_level.h"

// The null row ends the table and holds the code returned for a word that isn't found.
const NAME_CODE tls_level_table[] = {
    {"none", TLS_LEV_NONE},          {"may", TLS_LEV_MAY},       {"encrypt", TLS_LEV_ENCRYPT},
    {"fingerprint", TLS_LEV_FPRINT}, {"verify", TLS_LEV_VERIFY}, {"secure", TLS_LEV_SECURE},
    {nullptr, TLS_LEV_INVALID},
};

// Matching is case-sensitive: "MAY" is not "may".
int tls_level_lookup(const char *word) {
    return name_code(tls_level_table, NAME_CODE_FLAG_EXACT_CASE, word);
}
