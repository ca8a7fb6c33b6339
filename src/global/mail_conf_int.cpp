// mail_conf_int.cpp - integer parameters.
#include "mail_conf.h"
#include "mail_conf_number.h"
#include "mail_conf_private.h"

// Gives integer parameters their typed entry points, while the shared number functions do the
// work. The int arguments select the type there, so both kinds of default, a value and a function,
// go through the same call.
int convert_mail_conf_int(const char *name, int *intval) {
    return convert_mail_conf_number(name, intval);
}

void check_mail_conf_int(const char *name, int intval, int min, int max) {
    check_mail_conf_number(name, intval, min, max);
}

int get_mail_conf_int(const char *name, int defval, int min, int max) {
    return get_mail_conf_number(name, defval, min, max);
}

int get_mail_conf_int2(const char *name1, const char *name2, int defval, int min, int max) {
    return get_mail_conf_number2(name1, name2, defval, min, max);
}

int get_mail_conf_int_fn(const char *name, int (*defval)(void), int min, int max) {
    // The default function itself is passed on, not its result, so it is not called here.
    return get_mail_conf_number(name, defval, min, max);
}

void set_mail_conf_int(const char *name, int value) {
    set_mail_conf_number(name, value);
}

void get_mail_conf_int_table(const CONFIG_INT_TABLE *table) {
    get_mail_conf_number_table(table);
}

void get_mail_conf_int_fn_table(const CONFIG_INT_FN_TABLE *table) {
    get_mail_conf_number_table(table);
}
