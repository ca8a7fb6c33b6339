// input_transp.cpp - receive-override options.

#include "input_transp.h"

#include "cleanup_user.h"
#include "msg.h"
#include "name_mask.h"

namespace {

// The row with the null name ends the table.
const NAME_MASK input_transp_table[] = {
    {"no_unknown_recipient_checks", INPUT_TRANSP_UNKNOWN_RCPT},
    {"no_address_mappings", INPUT_TRANSP_ADDRESS_MAPPING},
    {"no_header_body_checks", INPUT_TRANSP_HEADER_BODY},
    {"no_milters", INPUT_TRANSP_MILTER},
    {nullptr, 0},
};

struct override_effect {
    int override_bit;
    int cleanup_flags; // removed by the override
};

// INPUT_TRANSP_UNKNOWN_RCPT has no row, since it takes no cleanup flag away.
constexpr override_effect effects[] = {
    {.override_bit = INPUT_TRANSP_ADDRESS_MAPPING,
     .cleanup_flags = CLEANUP_FLAG_BCC_OK | CLEANUP_FLAG_MAP_OK},
    {.override_bit = INPUT_TRANSP_HEADER_BODY, .cleanup_flags = CLEANUP_FLAG_FILTER},
    {.override_bit = INPUT_TRANSP_MILTER, .cleanup_flags = CLEANUP_FLAG_MILTER},
};

} // namespace

// A word that is not in the table is a fatal error, so a returned mask holds known bits only.
int input_transp_mask(const char *param_name, const char *value) {
    return name_mask_delim_opt(param_name, input_transp_table, value, NAME_MASK_DEFAULT_DELIM,
                               NAME_MASK_FATAL);
}

// Flags are only taken away, never added. With the address mapping override, BCC_OK and MAP_OK go
// and the rest stay; several overrides add up.
int input_transp_cleanup(int cleanup_flags, int overrides) {
    const char *myname = "input_transp_cleanup";

    if (msg_verbose)
        msg_info("before %s: cleanup flags = %s", myname, cleanup_strflags(cleanup_flags));
    for (const override_effect &effect : effects)
        if (overrides & effect.override_bit)
            cleanup_flags &= ~effect.cleanup_flags;
    if (msg_verbose)
        msg_info("after %s: cleanup flags = %s", myname, cleanup_strflags(cleanup_flags));
    return cleanup_flags;
}
