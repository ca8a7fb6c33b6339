// mail_conf_long.cpp - long integer parameters.
#include "mail_conf.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstring.h"

#include <cerrno>
#include <cstdlib>

namespace {

int convert_mail_conf_long(const char *name, long *longval) {
    const char *strval = mail_conf_lookup_eval(name);

    if (strval == nullptr)
        return 0;
    char *end;
    errno = 0;
    long value = strtol(strval, &end, 10);
    if (*strval == 0 || *end != 0 || errno == ERANGE)
        msg_fatal("bad numerical configuration: %s = %s", name, strval);
    *longval = value;
    return 1;
}

void check_mail_conf_long(const char *name, long longval, long min, long max) {
    if (min && longval < min)
        msg_fatal("invalid %s parameter value %ld < %ld", name, longval, min);
    if (max && longval > max)
        msg_fatal("invalid %s parameter value %ld > %ld", name, longval, max);
}

} // namespace

long get_mail_conf_long(const char *name, long defval, long min, long max) {
    long longval;

    if (convert_mail_conf_long(name, &longval) == 0)
        set_mail_conf_long(name, longval = defval);
    check_mail_conf_long(name, longval, min, max);
    return longval;
}

long get_mail_conf_long2(const char *name1, const char *name2, long defval, long min, long max) {
    char *name = concatenate(name1, name2, (char *)nullptr);
    long longval = get_mail_conf_long(name, defval, min, max);

    myfree(name);
    return longval;
}

long get_mail_conf_long_fn(const char *name, long (*defval)(void), long min, long max) {
    long longval;

    if (convert_mail_conf_long(name, &longval) == 0)
        set_mail_conf_long(name, longval = defval());
    check_mail_conf_long(name, longval, min, max);
    return longval;
}

void set_mail_conf_long(const char *name, long value) {
    VSTRING *buf = vstring_alloc(24);

    mail_conf_update(name, vstring_str(vstring_sprintf(buf, "%ld", value)));
    vstring_free(buf);
}

void get_mail_conf_long_table(const CONFIG_LONG_TABLE *table) {
    for (; table->name != nullptr; table++)
        *table->target = get_mail_conf_long(table->name, table->defval, table->min, table->max);
}

void get_mail_conf_long_fn_table(const CONFIG_LONG_FN_TABLE *table) {
    for (; table->name != nullptr; table++)
        *table->target = get_mail_conf_long_fn(table->name, table->defval, table->min, table->max);
}
