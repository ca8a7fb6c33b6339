// nvtable.cpp - name/value tables of owned strings.
#include "nvtable.h"

NVTABLE_INFO *nvtable_update(NVTABLE *table, const char *name, const char *value) {
    NVTABLE_INFO *info = htable_locate(table, name);

    // An existing entry stays in place and only its value changes, so pointers to it remain valid.
    if (info) {
        myfree(info->value);
        info->value = mystrdup(value);
        return info;
    }
    return htable_enter(table, name, mystrdup(value));
}
