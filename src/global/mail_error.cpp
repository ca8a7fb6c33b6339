// mail_error.cpp - the error class words and their bits.
#include "mail_error.h"

#include "name_mask.h"

namespace {

// Turns a text of error class words into a bit mask. mail_error_masks() hands this table to the
// name_mask parser with NAME_MASK_FATAL, so an unknown word ends the process; the null entry ends
// the table.
const NAME_MASK mail_error_table[] = {
    {"policy", MAIL_ERROR_POLICY},
    {"protocol", MAIL_ERROR_PROTOCOL},
    {"bounce", MAIL_ERROR_BOUNCE},
    {"software", MAIL_ERROR_SOFTWARE},
    {"resource", MAIL_ERROR_RESOURCE},
    {"2bounce", MAIL_ERROR_2BOUNCE},
    {"delay", MAIL_ERROR_DELAY},
    {"data", MAIL_ERROR_DATA},
    {nullptr, 0},
};

} // namespace

int mail_error_masks(const char *context, const char *text) {
    return name_mask_delim_opt(context, mail_error_table, text, NAME_MASK_DEFAULT_DELIM,
                               NAME_MASK_FATAL);
}
