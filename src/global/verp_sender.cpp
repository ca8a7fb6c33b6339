// verp_sender.cpp - VERP delimiters.
#include "verp_sender.h"

#include "mail_params.h"

#include <cstring>

const char *verp_delims_verify(const char *delims) {
    if (strlen(delims) != 2)
        return "bad VERP delimiter character count";
    if (strchr(var_verp_filter, delims[0]) == nullptr)
        return "bad first VERP delimiter character";
    if (strchr(var_verp_filter, delims[1]) == nullptr)
        return "bad second VERP delimiter character";
    return nullptr;
}
