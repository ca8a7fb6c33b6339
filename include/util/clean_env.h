// clean_env.h - replace the environment by a short list.
#pragma once

// preserve_list is null-terminated. An entry "name=value" sets name to
// value; an entry "name" keeps that variable's current value, read with
// safe_getenv() (so a set-id process keeps none), and is dropped when the
// variable is not set. Everything else is removed. A failed setenv() is
// fatal.
void clean_env(char *const *preserve_list);
