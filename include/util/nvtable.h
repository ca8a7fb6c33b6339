// nvtable.h - a name/value table of owned strings on top of HTABLE.
//
// Names and values are private copies; release the table with
// nvtable_free(), which frees every value.
#pragma once

#include "htable.h"
#include "mymalloc.h"

typedef HTABLE NVTABLE;
typedef HTABLE_INFO NVTABLE_INFO;

#define nvtable_create(size) htable_create(size)
#define nvtable_find(table, name) static_cast<char *>(htable_find((table), (name)))
#define nvtable_locate(table, name) htable_locate((table), (name))
#define nvtable_walk(table, action, ctx) htable_walk((table), (action), (ctx))
#define nvtable_list(table) htable_list(table)
#define nvtable_delete(table, name) htable_delete((table), (name), myfree)
#define nvtable_free(table) htable_free((table), myfree)

// Replaces (and frees) the value of an existing name, or enters the name,
// storing a private copy of value. Returns the entry.
NVTABLE_INFO *nvtable_update(NVTABLE *table, const char *name, const char *value);
