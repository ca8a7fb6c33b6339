// fold_addr.cpp - lower-case parts of an address.
#include "fold_addr.h"

#include "stringops.h"

#include <cstring>

char *fold_addr(char *addr, int flags) {
    char *at = strrchr(addr, '@');

    switch (flags & (FOLD_OPT_USER | FOLD_OPT_HOST)) {
    case FOLD_OPT_USER | FOLD_OPT_HOST:
        lowercase(addr);
        break;
    case FOLD_OPT_USER:
        if (at != nullptr)
            *at = 0;
        lowercase(addr);
        if (at != nullptr)
            *at = '@';
        break;
    case FOLD_OPT_HOST:
        if (at != nullptr)
            lowercase(at + 1);
        break;
    }
    return addr;
}
