// mail_conf_nint.cpp - integer parameters whose default is text: the
// default is stored first and then read like a set value, so that
// references in it are expanded against the table.
#include "mail_conf.h"
#include "mail_conf_private.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

namespace {

// The range check follows the conversion and so covers defaults as well as set values. A missing
// parameter is a program error, because the getters store a default before they call this.
int read_stored_nint(const char *caller, const char *name, int min, int max) {
    int intval;

    if (convert_mail_conf_int(name, &intval) == 0)
        msg_panic("%s: parameter not found: %s", caller, name);
    check_mail_conf_int(name, intval, min, max);
    return intval;
}

} // namespace

int get_mail_conf_nint(const char *name, const char *defval, int min, int max) {
    // A set value is left as it is; the default goes into the table only when the raw lookup finds
    // nothing.
    if (mail_conf_lookup(name) == nullptr)
        set_mail_conf_nint(name, defval);
    return read_stored_nint("get_mail_conf_nint", name, min, max);
}

int get_mail_conf_nint2(const char *name1, const char *name2, int defval, int min, int max) {
    // The parameter name is made of two parts, so "a" and "_b" look up "a_b". The default is a
    // number here and is stored as text before the read.
    char *name = concatenate(name1, name2, (char *)nullptr);

    if (mail_conf_lookup(name) == nullptr)
        set_mail_conf_nint_int(name, defval);
    int intval = read_stored_nint("get_mail_conf_nint2", name, min, max);
    // The joined name is freed after the read, which still needs it for the lookup, the range
    // check and its messages.
    myfree(name);
    return intval;
}

int get_mail_conf_nint_fn(const char *name, const char *(*defval)(void), int min, int max) {
    // The default function runs only for an unset parameter.
    if (mail_conf_lookup(name) == nullptr)
        set_mail_conf_nint(name, defval());
    return read_stored_nint("get_mail_conf_nint_fn", name, min, max);
}

void set_mail_conf_nint(const char *name, const char *value) {
    mail_conf_update(name, value);
}

void set_mail_conf_nint_int(const char *name, int value) {
    set_mail_conf_int(name, value);
}

void get_mail_conf_nint_table(const CONFIG_NINT_TABLE *table) {
    // A null name ends the list. A default that refers to another parameter is expanded as its own
    // entry is read, so it sees what earlier entries have stored.
    for (; table->name != nullptr; table++)
        *table->target = get_mail_conf_nint(table->name, table->defval, table->min, table->max);
}

void get_mail_conf_nint_fn_table(const CONFIG_NINT_FN_TABLE *table) {
    for (; table->name != nullptr; table++)
        *table->target = get_mail_conf_nint_fn(table->name, table->defval, table->min, table->max);
}
