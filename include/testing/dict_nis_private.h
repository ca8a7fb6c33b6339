// dict_nis_private.h - test seam of the "nis" and "nisplus" table types:
// the calls into the NIS client library go through this table, which the
// unit tests fill with functions of their own that answer as the library
// does (malloc'd yp_match answers, nis_result objects).
#pragma once

#include <rpcsvc/nis.h>
#include <rpcsvc/ypclnt.h>

struct DICT_NIS_CLIENT {
    int (*get_default_domain)(char **domain);
    int (*match)(const char *domain, const char *map, const char *key, int key_len, char **value,
                 int *value_len);
    nis_result *(*list)(const_nis_name name, unsigned int flags,
                        int (*callback)(const_nis_name, const nis_object *, const void *),
                        const void *userdata);
    void (*free_result)(nis_result *result);
};

// The functions in use; the library's own at start.
extern DICT_NIS_CLIENT dict_nis_client;

// The query template of a "nisplus" table name (";" becomes ",", a
// trailing ".:N" is cut after its ".") and, in *column, the entry column
// (N, or 1 without it). Returns a copy that the caller frees with
// myfree(), or null when the column is not a number of at least 1.
char *dict_nisplus_parse_name(const char *name, int *column);

// Forgets the NIS domain found by the first open, so that the next open
// asks for it again.
void dict_nis_forget_domain(void);
