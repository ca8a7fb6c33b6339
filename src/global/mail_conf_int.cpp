// mail_conf_int.cpp - integer parameters.
#include "mail_conf.h"
#include "mail_conf_private.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstring.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

int convert_mail_conf_int(const char *name, int *intval) {
    const char *strval = mail_conf_lookup_eval(name);

    if (strval == nullptr)
        return 0;
    char *end;
    errno = 0;
    long longval = strtol(strval, &end, 10);
    if (*strval == 0 || *end != 0 || errno == ERANGE || longval < INT_MIN || longval > INT_MAX)
        msg_fatal("bad numerical configuration: %s = %s", name, strval);
    *intval = static_cast<int>(longval);
    return 1;
}

void check_mail_conf_int(const char *name, int intval, int min, int max) {
    if (min && intval < min)
        msg_fatal("invalid %s parameter value %d < %d", name, intval, min);
    if (max && intval > max)
        msg_fatal("invalid %s parameter value %d > %d", name, intval, max);
}

int get_mail_conf_int(const char *name, int defval, int min, int max) {
    int intval;

    if (convert_mail_conf_int(name, &intval) == 0)
        set_mail_conf_int(name, intval = defval);
    check_mail_conf_int(name, intval, min, max);
    return intval;
}

int get_mail_conf_int2(const char *name1, const char *name2, int defval, int min, int max) {
    char *name = concatenate(name1, name2, (char *)nullptr);
    int intval = get_mail_conf_int(name, defval, min, max);

    myfree(name);
    return intval;
}

int get_mail_conf_int_fn(const char *name, int (*defval)(void), int min, int max) {
    int intval;

    if (convert_mail_conf_int(name, &intval) == 0)
        set_mail_conf_int(name, intval = defval());
    check_mail_conf_int(name, intval, min, max);
    return intval;
}

void set_mail_conf_int(const char *name, int value) {
    VSTRING *buf = vstring_alloc(16);

    mail_conf_update(name, vstring_str(vstring_sprintf(buf, "%d", value)));
    vstring_free(buf);
}

void get_mail_conf_int_table(const CONFIG_INT_TABLE *table) {
    for (; table->name != nullptr; table++)
        *table->target = get_mail_conf_int(table->name, table->defval, table->min, table->max);
}

void get_mail_conf_int_fn_table(const CONFIG_INT_FN_TABLE *table) {
    for (; table->name != nullptr; table++)
        *table->target = get_mail_conf_int_fn(table->name, table->defval, table->min, table->max);
}
