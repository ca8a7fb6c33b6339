// mail_conf_bool.cpp - boolean parameters: "yes" or "no".
#include "mail_conf.h"
#include "mail_conf_private.h"
#include "msg.h"
#include "stringops.h"

// Reads parameters that must be "yes" or "no" in any case, and ends the program on other text. An
// unset parameter yields 0 here and leaves *intval alone; the getters then take the default and
// store it in the configuration table, so that later lookups find it. The table functions do this
// for a whole list of parameters.
int convert_mail_conf_bool(const char *name, int *intval) {
    const char *strval = mail_conf_lookup_eval(name);

    if (strval == nullptr)
        return 0;
    if (fix_strcasecmp(strval, "yes") == 0)
        *intval = 1;
    else if (fix_strcasecmp(strval, "no") == 0)
        *intval = 0;
    else
        msg_fatal("bad boolean configuration: %s = %s", name, strval);
    return 1;
}

int get_mail_conf_bool(const char *name, int defval) {
    int intval;

    if (convert_mail_conf_bool(name, &intval) == 0)
        set_mail_conf_bool(name, intval = defval);
    return intval;
}

int get_mail_conf_bool_fn(const char *name, int (*defval)(void)) {
    int intval;

    // The default function is called just when the parameter is unset, so its work is skipped
    // otherwise.
    if (convert_mail_conf_bool(name, &intval) == 0)
        set_mail_conf_bool(name, intval = defval());
    return intval;
}

void set_mail_conf_bool(const char *name, int value) {
    mail_conf_update(name, value ? "yes" : "no");
}

void get_mail_conf_bool_table(const CONFIG_BOOL_TABLE *table) {
    // The list ends at an entry with a null name; without it the loop would run past the array.
    for (; table->name != nullptr; table++)
        *table->target = get_mail_conf_bool(table->name, table->defval);
}

void get_mail_conf_bool_fn_table(const CONFIG_BOOL_FN_TABLE *table) {
    for (; table->name != nullptr; table++)
        *table->target = get_mail_conf_bool_fn(table->name, table->defval);
}
