// mail_conf_str.cpp - string parameters, expanded when read.
#include "mail_conf.h"
#include "mail_conf_private.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cstring>

namespace {

// The length is that of the expanded text, so a short "$name" can still exceed max.
void check_mail_conf_str(const char *name, const char *strval, int min, int max) {
    long len = static_cast<long>(strlen(strval));

    if (min && len < min)
        msg_fatal("bad string length %ld < %d: %s = %s", len, min, name, strval);
    if (max && len > max)
        msg_fatal("bad string length %ld > %d: %s = %s", len, max, name, strval);
}

// The expanded value, or the expanded default, which is then stored so
// that later $name references see the value in force.
char *read_mail_conf_str(const char *name, const char *defval, int min, int max) {
    const char *strval = mail_conf_lookup_eval(name);

    if (strval == nullptr) {
        // Expansion comes before the store: a default of "$myhostname" is stored as
        // "host.example.org", and a later change of myhostname no longer affects this parameter.
        strval = mail_conf_eval(defval);
        mail_conf_update(name, strval);
    }
    check_mail_conf_str(name, strval, min, max);
    return mystrdup(strval);
}

} // namespace

char *get_mail_conf_str(const char *name, const char *defval, int min, int max) {
    return read_mail_conf_str(name, defval, min, max);
}

// The joined name serves the lookup, the store and the error messages, so it is freed only after
// the read. The value returned is a separate string that the caller frees.
char *get_mail_conf_str2(const char *name1, const char *name2, const char *defval, int min,
                         int max) {
    char *name = concatenate(name1, name2, (char *)nullptr);
    char *value = read_mail_conf_str(name, defval, min, max);

    myfree(name);
    return value;
}

char *get_mail_conf_str_fn(const char *name, const char *(*defval)(void), int min, int max) {
    const char *strval = mail_conf_lookup_eval(name);

    if (strval == nullptr) {
        // The function may itself evaluate into the shared buffer.
        char *def = mystrdup(defval());
        // strval is still read after def is freed, so it has to point to the evaluated text and
        // not into def.
        strval = mail_conf_eval(def);
        mail_conf_update(name, strval);
        myfree(def);
    }
    check_mail_conf_str(name, strval, min, max);
    return mystrdup(strval);
}

// Stores the text as given, with no length check; references in it are expanded when a reader
// looks it up.
void set_mail_conf_str(const char *name, const char *value) {
    mail_conf_update(name, value);
}

// Records are read in table order, and each unset one stores its expanded default. A default that
// refers to another parameter therefore sees only what was set or stored before its turn.
void get_mail_conf_str_table(const CONFIG_STR_TABLE *table) {
    for (; table->name != nullptr; table++)
        replace_mail_conf_str(
            table->target, get_mail_conf_str(table->name, table->defval, table->min, table->max));
}

void get_mail_conf_str_fn_table(const CONFIG_STR_FN_TABLE *table) {
    for (; table->name != nullptr; table++)
        replace_mail_conf_str(table->target, get_mail_conf_str_fn(table->name, table->defval,
                                                                  table->min, table->max));
}
