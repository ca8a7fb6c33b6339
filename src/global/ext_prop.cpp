// ext_prop.cpp - where unmatched address extensions are propagated.
#include "ext_prop.h"

#include "name_mask.h"

namespace {

const NAME_MASK ext_prop_table[] = {
    {.name = "canonical", .mask = EXT_PROP_CANONICAL},
    {.name = "virtual", .mask = EXT_PROP_VIRTUAL},
    {.name = "alias", .mask = EXT_PROP_ALIAS},
    {.name = "forward", .mask = EXT_PROP_FORWARD},
    {.name = "include", .mask = EXT_PROP_INCLUDE},
    {.name = "generic", .mask = EXT_PROP_GENERIC},
    {.name = nullptr, .mask = 0},
};

} // namespace

int ext_prop_mask(const char *param_name, const char *pattern) {
    return name_mask_delim_opt(param_name, ext_prop_table, pattern, NAME_MASK_DEFAULT_DELIM,
                               NAME_MASK_FATAL);
}
