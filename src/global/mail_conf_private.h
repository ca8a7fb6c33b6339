// mail_conf_private.h - conversions shared by the typed parameter readers.
#pragma once

#include "mymalloc.h"

// Each returns 0 when the parameter is not set; otherwise converts its
// expanded value into OUT: *intval (a malformed value is fatal) and
// returns 1.
int convert_mail_conf_int(const char *name, int *intval);
int convert_mail_conf_bool(const char *name, int *intval);

// Fatal when intval is below a non-zero min or above a non-zero max.
void check_mail_conf_int(const char *name, int intval, int min, int max);

// Stores value through a string table's target, freeing the string it held
// before, so that a table may be read again.
inline void replace_mail_conf_str(char **target, char *value) {
    if (*target != nullptr)
        myfree(*target);
    *target = value;
}
