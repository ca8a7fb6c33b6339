// mail_conf_raw.cpp - string parameters that are never expanded.
#include "mail_conf.h"
#include "mail_conf_private.h"
#include "msg.h"
#include "mymalloc.h"

#include <cstring>

namespace {

// Both bounds count bytes, and a bound of 0 switches its check off: with min 0 and max 2 an empty
// string passes, while "abc" is fatal because 3 > 2.
void check_mail_conf_raw(const char *name, const char *strval, int min, int max) {
    long len = static_cast<long>(strlen(strval));

    if (min && len < min)
        msg_fatal("bad string length (%ld < %d): %s = %s", len, min, name, strval);
    if (max && len > max)
        msg_fatal("bad string length (%ld > %d): %s = %s", len, max, name, strval);
}

// The stored value as written, or the default as written, which is then
// stored.
char *read_mail_conf_raw(const char *name, const char *defval, int min, int max) {
    // The plain lookup leaves references alone, so a value of "$myhostname" comes back with its
    // dollar sign.
    const char *strval = mail_conf_lookup(name);

    if (strval == nullptr) {
        mail_conf_update(name, defval);
        strval = defval;
    }
    // A default passes the same check as a set value, after it has been stored.
    check_mail_conf_raw(name, strval, min, max);
    return mystrdup(strval);
}

} // namespace

char *get_mail_conf_raw(const char *name, const char *defval, int min, int max) {
    return read_mail_conf_raw(name, defval, min, max);
}

// The function runs only when the parameter is unset, and once, so that the text stored, checked
// and returned is the same.
char *get_mail_conf_raw_fn(const char *name, const char *(*defval)(void), int min, int max) {
    const char *strval = mail_conf_lookup(name);

    if (strval == nullptr) {
        strval = defval();
        mail_conf_update(name, strval);
    }
    check_mail_conf_raw(name, strval, min, max);
    return mystrdup(strval);
}

// Ends at the first null name. A target must hold null or a mymalloc string beforehand, since its
// old value is freed.
void get_mail_conf_raw_table(const CONFIG_RAW_TABLE *table) {
    for (; table->name != nullptr; table++)
        replace_mail_conf_str(
            table->target, get_mail_conf_raw(table->name, table->defval, table->min, table->max));
}

void get_mail_conf_raw_fn_table(const CONFIG_RAW_FN_TABLE *table) {
    for (; table->name != nullptr; table++)
        replace_mail_conf_str(table->target, get_mail_conf_raw_fn(table->name, table->defval,
                                                                  table->min, table->max));
}
