// attr.cpp - what the attribute list writers and readers share.

#include "attr.h"

#include "stringops.h"

#include <cstring>

namespace {

bool contains_folded(const char *text, const char *word) {
    size_t word_len = strlen(word);

    for (const char *cp = text; *cp; cp++)
        if (fix_strncasecmp(cp, word, static_cast<ssize_t>(word_len)) == 0)
            return true;
    return false;
}

} // namespace

int attr_name_is_secret(const char *name) {
    return contains_folded(name, "pass") || contains_folded(name, "secret");
}
