// int_filt.cpp - content filtering of internally generated mail.

#include "int_filt.h"

#include "cleanup_user.h"
#include "mail_params.h"
#include "msg.h"
#include "name_mask.h"

namespace {

const NAME_MASK int_filt_classes[] = {
    {"notify", INT_FILT_MASK_NOTIFY},
    {"bounce", INT_FILT_MASK_BOUNCE},
    {nullptr, 0},
};

} // namespace

// Gives no filter flags when the mail has no class or the setting is null or empty.
int int_filt_flags(int mail_class) {
    if (mail_class == 0 || var_int_filt_classes == nullptr || *var_int_filt_classes == 0)
        return 0;
    int configured =
        name_mask_delim_opt(VAR_INT_FILT_CLASSES, int_filt_classes, var_int_filt_classes,
                            NAME_MASK_DEFAULT_DELIM, NAME_MASK_FATAL);
    // Unknown words are already fatal above, so this catches a setting made of delimiters only,
    // such as a lone comma.
    if (configured == 0) {
        msg_warn("%s: bad input: %s", VAR_INT_FILT_CLASSES, var_int_filt_classes);
        return 0;
    }
    // One class in common is enough, and it turns on both flags.
    return (configured & mail_class) ? CLEANUP_FLAG_FILTER | CLEANUP_FLAG_MILTER : 0;
}
