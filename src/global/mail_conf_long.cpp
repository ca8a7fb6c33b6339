// mail_conf_long.cpp - long integer parameters.
#include "mail_conf.h"
#include "mail_conf_number.h"

// Offers the same shared number functions for parameters of type long. Values, limits and defaults
// are passed on as long, without narrowing to int on the way.
long get_mail_conf_long(const char *name, long defval, long min, long max) {
    return get_mail_conf_number(name, defval, min, max);
}

long get_mail_conf_long2(const char *name1, const char *name2, long defval, long min, long max) {
    return get_mail_conf_number2(name1, name2, defval, min, max);
}

long get_mail_conf_long_fn(const char *name, long (*defval)(void), long min, long max) {
    // As with plain values, the shared code gets the default, here as a function that is not yet
    // called.
    return get_mail_conf_number(name, defval, min, max);
}

void set_mail_conf_long(const char *name, long value) {
    set_mail_conf_number(name, value);
}

void get_mail_conf_long_table(const CONFIG_LONG_TABLE *table) {
    get_mail_conf_number_table(table);
}

void get_mail_conf_long_fn_table(const CONFIG_LONG_FN_TABLE *table) {
    get_mail_conf_number_table(table);
}
