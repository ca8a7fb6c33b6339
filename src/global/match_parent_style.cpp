// match_parent_style.cpp - implicit parent-domain matching per feature.
#include "match_parent_style.h"

#include "mail_params.h"
#include "match_list.h"
#include "msg.h"

static_assert(MATCH_FLAG_IMPLICIT_PARENT == 1, "match_parent_style() returns the flag as 1");

// Builds the list from var_par_dom_match on the first call and keeps it for the life of the
// process, so a later change of that parameter has no effect here. The parameter must be set
// before the first call.
int match_parent_style(const char *name) {
    static MATCH_LIST *match_par_dom_list;

    if (match_par_dom_list == nullptr) {
        if (var_par_dom_match == nullptr)
            msg_panic("%s: uninitialized %s", "match_parent_style", VAR_PAR_DOM_MATCH);
        match_par_dom_list = match_list_init(MATCH_FLAG_NONE, var_par_dom_match, 1, match_string);
    }
    return match_list_match(match_par_dom_list, name);
}
