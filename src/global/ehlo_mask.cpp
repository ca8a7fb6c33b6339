// ehlo_mask.cpp - EHLO keywords as bits, and back.

#include "ehlo_mask.h"

#include "name_mask.h"

namespace {

const NAME_MASK ehlo_mask_table[] = {
    {"8BITMIME", EHLO_MASK_8BITMIME},
    {"AUTH", EHLO_MASK_AUTH},
    {"ETRN", EHLO_MASK_ETRN},
    {"PIPELINING", EHLO_MASK_PIPELINING},
    {"SIZE", EHLO_MASK_SIZE},
    {"VERP", EHLO_MASK_VERP},
    {"VRFY", EHLO_MASK_VRFY},
    {"XCLIENT", EHLO_MASK_XCLIENT},
    {"XFORWARD", EHLO_MASK_XFORWARD},
    {"STARTTLS", EHLO_MASK_STARTTLS},
    {"ENHANCEDSTATUSCODES", EHLO_MASK_ENHANCEDSTATUSCODES},
    {"DSN", EHLO_MASK_DSN},
    {"SILENT-DISCARD", EHLO_MASK_SILENT},
    {nullptr, 0},
};

} // namespace

int ehlo_mask(const char *text) {
    return name_mask_delim_opt("ehlo string mask", ehlo_mask_table, text, NAME_MASK_DEFAULT_DELIM,
                               NAME_MASK_CASELESS | NAME_MASK_IGNORE);
}

const char *str_ehlo_mask(int mask) {
    return str_name_mask_opt(nullptr, "ehlo bitmask", ehlo_mask_table, mask, NAME_MASK_FATAL);
}
