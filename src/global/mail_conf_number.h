// mail_conf_number.h - the integer and long integer parameter readers,
// one template for both widths (int and long; messages print a long).
#pragma once

#include "mail_conf.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

// Returns 0 when the parameter is not set; otherwise converts its expanded
// value, whole decimal text that fits T, into OUT: *value (anything else
// is fatal) and returns 1.
template <typename T> int convert_mail_conf_number(const char *name, T *value) {
    const char *strval = mail_conf_lookup_eval(name);

    if (strval == nullptr)
        return 0;
    char *end;
    errno = 0;
    long parsed = strtol(strval, &end, 10);
    if (*strval == 0 || *end != 0 || errno == ERANGE || parsed < std::numeric_limits<T>::min() ||
        parsed > std::numeric_limits<T>::max())
        msg_fatal("bad numerical configuration: %s = %s", name, strval);
    *value = static_cast<T>(parsed);
    return 1;
}

// Fatal when value is below a non-zero min or above a non-zero max.
template <typename T> void check_mail_conf_number(const char *name, T value, T min, T max) {
    if (min && value < min)
        msg_fatal("invalid %s parameter value %ld < %ld", name, static_cast<long>(value),
                  static_cast<long>(min));
    if (max && value > max)
        msg_fatal("invalid %s parameter value %ld > %ld", name, static_cast<long>(value),
                  static_cast<long>(max));
}

template <typename T> void set_mail_conf_number(const char *name, T value) {
    char text[std::numeric_limits<long>::digits10 + 3];

    snprintf(text, sizeof(text), "%ld", static_cast<long>(value));
    mail_conf_update(name, text);
}

// The set value, or the default (stored as the value), within bounds.
template <typename T, typename Default>
T get_mail_conf_number(const char *name, Default defval, T min, T max) {
    T value;

    if (convert_mail_conf_number(name, &value) == 0) {
        if constexpr (std::is_invocable_r_v<T, Default>)
            value = defval();
        else
            value = defval;
        set_mail_conf_number(name, value);
    }
    check_mail_conf_number(name, value, min, max);
    return value;
}

template <typename T>
T get_mail_conf_number2(const char *name1, const char *name2, T defval, T min, T max) {
    char *name = concatenate(name1, name2, (char *)nullptr);
    T value = get_mail_conf_number(name, defval, min, max);

    myfree(name);
    return value;
}

// Reads every record of a table of either width, with plain or function
// defaults, into its target.
template <typename Table> void get_mail_conf_number_table(const Table *table) {
    for (; table->name != nullptr; table++)
        *table->target = get_mail_conf_number(table->name, table->defval, table->min, table->max);
}
