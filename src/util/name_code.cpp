// name_code.cpp - configuration words to integer codes and back.
#include "name_code.h"

#include "stringops.h"

#include <cstring>

int name_code(const NAME_CODE *table, int flags, const char *name) {
    bool exact = (flags & NAME_CODE_FLAG_EXACT_CASE) != 0;
    const NAME_CODE *np;

    for (np = table; np->name != nullptr; np++)
        if ((exact ? strcmp(name, np->name) : fix_strcasecmp(name, np->name)) == 0)
            break;
    // Without a match, np rests on the end row, whose code is the result for unknown words.
    return np->code;
}

const char *str_name_code(const NAME_CODE *table, int code) {
    // The end row is not compared, so its code yields null.
    for (const NAME_CODE *np = table; np->name != nullptr; np++)
        if (np->code == code)
            return np->name;
    return nullptr;
}
