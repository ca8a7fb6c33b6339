// dsn_util.cpp - enhanced status codes at the start of a reply text.
#include "dsn_util.h"

#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cstring>

namespace {

// Past 1 to 3 digits at cp, or null.
const char *skip_digits(const char *cp) {
    int count = 0;
    while (count < 3 && ascii_isdigit(static_cast<unsigned char>(cp[count])))
        count++;
    return count > 0 ? cp + count : nullptr;
}

const char *skip_space(const char *cp) {
    while (ascii_isspace(static_cast<unsigned char>(*cp)))
        cp++;
    return cp;
}

void copy_code(DSN_STAT *stat, const char *code, ssize_t len) {
    memcpy(stat->data, code, static_cast<size_t>(len));
    stat->data[len] = 0;
}

} // namespace

ssize_t dsn_valid(const char *text) {
    if ((text[0] != '2' && text[0] != '4' && text[0] != '5') || text[1] != '.')
        return 0;
    const char *cp = skip_digits(text + 2);
    if (cp == nullptr || *cp != '.')
        return 0;
    if ((cp = skip_digits(cp + 1)) == nullptr)
        return 0;
    if (*cp != 0 && !ascii_isspace(static_cast<unsigned char>(*cp)))
        return 0;
    return cp - text;
}

DSN_SPLIT *dsn_split(DSN_SPLIT *dp, const char *def_dsn, const char *text) {
    const char *cp = skip_space(text);
    if (ssize_t len = dsn_valid(cp); len > 0) {
        copy_code(&dp->dsn, cp, len);
        cp += len;
    } else if ((len = dsn_valid(def_dsn)) > 0) {
        copy_code(&dp->dsn, def_dsn, len);
    } else {
        msg_panic("%s: bad default status \"%s\"", "dsn_split", def_dsn);
    }
    dp->text = skip_space(cp);
    return dp;
}

char *dsn_prepend(const char *def_dsn, const char *text) {
    DSN_SPLIT split;
    dsn_split(&split, def_dsn, text);
    return concatenate(split.dsn.data, " ", split.text, (char *)nullptr);
}
