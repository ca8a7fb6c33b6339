// dict_nis_client.cpp - the NIS client calls of the "nis" and "nisplus"
// table types, the library's own until a test replaces them. Each of the
// two table modules carries its own copy.
#include "dict_nis_private.h"

DICT_NIS_CLIENT dict_nis_client = {
    .get_default_domain = yp_get_default_domain,
    .match = yp_match,
    .list = nis_list,
    .free_result = nis_freeresult,
};
