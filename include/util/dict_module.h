// dict_module.h - the loadable table types: the code of such a type and
// the libraries it needs live in a shared object in the module directory,
// which dict_open() loads when the first table of that type opens.
#pragma once

#include "dict.h"

// The C name under which a module exports its type's open function.
#define DICT_MODULE_ENTRY "dict_module_open"

// The directory of the modules: the mail system's daemon directory, set
// by the mail layer's start-up. Until then a loadable type cannot open
// (its tables become surrogates).
extern const char *dict_module_dir;
