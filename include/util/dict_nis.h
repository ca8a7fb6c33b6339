// dict_nis.h - the "nis" table type: lookups in a NIS map (nis:mail.aliases)
// of the host's default NIS domain.
//
// Read-only; other open modes give a surrogate. The domain is found at the
// first open in the process; without one, every lookup answers not found
// after one warning. A key is tried with its terminating null byte and
// without (DICT_FLAG_TRY1NULL, DICT_FLAG_TRY0NULL) as for "dbm". A failing
// NIS service is a warning and DICT_ERR_RETRY. The value lives in the
// table's buffer until its next lookup.
#pragma once

#include "dict.h"

#define DICT_TYPE_NIS "nis"

DICT *dict_nis_open(const char *map, int open_flags, int dict_flags);
