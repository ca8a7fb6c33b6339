// mail_conf_nbool.cpp - boolean parameters whose default is text, stored
// first and then read like a set value.
#include "mail_conf.h"
#include "mail_conf_private.h"
#include "msg.h"

namespace {

// Reads a parameter that the getters have just made sure exists. A missing one is therefore an
// error in the program, not in the configuration, and the panic names the calling function.
int read_stored_nbool(const char *caller, const char *name) {
    int intval;

    if (convert_mail_conf_bool(name, &intval) == 0)
        msg_panic("%s: parameter not found: %s", caller, name);
    return intval;
}

} // namespace

int get_mail_conf_nbool(const char *name, const char *defval) {
    // The raw lookup tests for presence alone. A default such as "$other" is stored unexpanded and
    // resolved in the read below, where the result must be "yes" or "no".
    if (mail_conf_lookup(name) == nullptr)
        set_mail_conf_nbool(name, defval);
    return read_stored_nbool("get_mail_conf_nbool", name);
}

int get_mail_conf_nbool_fn(const char *name, const char *(*defval)(void)) {
    if (mail_conf_lookup(name) == nullptr)
        set_mail_conf_nbool(name, defval());
    // From here a computed default is treated like one from main.cf, including the fatal error on
    // bad text.
    return read_stored_nbool("get_mail_conf_nbool_fn", name);
}

void set_mail_conf_nbool(const char *name, const char *value) {
    mail_conf_update(name, value);
}

void get_mail_conf_nbool_table(const CONFIG_NBOOL_TABLE *table) {
    // Entries are handled in list order up to the null name, and each default is stored before the
    // next entry is read.
    for (; table->name != nullptr; table++)
        *table->target = get_mail_conf_nbool(table->name, table->defval);
}

void get_mail_conf_nbool_fn_table(const CONFIG_NBOOL_FN_TABLE *table) {
    for (; table->name != nullptr; table++)
        *table->target = get_mail_conf_nbool_fn(table->name, table->defval);
}
