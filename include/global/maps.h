// maps.h - ordered lists of lookup tables, named by a configuration
// parameter: a key is looked up in each table in turn and the first answer
// wins. Each table is opened once per process and shared, through the
// registry of open tables, with every other list that names it with the
// same table flags.
#pragma once

#include "argv.h"

// One list. Callers read `error` after a null result of maps_find().
struct MAPS {
    char *title; // the parameter that named the tables (owned), for log messages
    ARGV *argv;  // the registry names of the tables, in lookup order
    int error;   // 0, or the error of the lookup that failed (DICT_ERR_RETRY)
};

// A new list of the tables in map_names (separated by blanks, tabs,
// commas, carriage returns and newlines; empty fields skipped), opened
// read-only with dict_flags. A table that cannot be opened is a surrogate
// whose lookups fail. A table that lacks a requested flag is a panic.
// Free with maps_free().
MAPS *maps_create(const char *title, const char *map_names, int dict_flags);

// The value of key in the first table that has it, or null. Null with
// error 0 is a miss; null with error non-zero means that a lookup failed
// (the search stops there), or that a table answered with an empty value.
// With a non-zero flag filter, tables whose flags have none of its bits
// are skipped. An empty key finds nothing. The value belongs to the table
// and stays valid until its next operation.
const char *maps_find(MAPS *maps, const char *key, int flags);

// Drops the list's references to its tables (closing those no other list
// uses) and frees the list.
void maps_free(MAPS *maps);
