// dict_module_entry.cpp - the entry point of one loadable table module,
// compiled into each with DICT_MODULE_HEADER and DICT_MODULE_OPEN naming
// its type's header and open function.
#include "dict_module.h"

#include DICT_MODULE_HEADER

extern "C" [[gnu::visibility("default")]] DICT *dict_module_open(const char *name, int open_flags,
                                                                 int dict_flags) {
    return DICT_MODULE_OPEN(name, open_flags, dict_flags);
}
