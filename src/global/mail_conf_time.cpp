// mail_conf_time.cpp - time parameters, in seconds, with unit letters.
#include "conv_time.h"
#include "mail_conf.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstring.h"

namespace {

// The unit of a time default is its last character, and every time
// default must carry one: a default without it is a program bug.
int get_def_time_unit(const char *name, const char *defval) {
    // Scans the expanded default, so the unit may come from a reference. The first letter must
    // also be the last character: "2m" gives 'm', while "10sx" stops at 's' and panics.
    for (const char *cp = mail_conf_eval(defval); *cp; cp++) {
        if (ascii_isalpha(static_cast<unsigned char>(*cp))) {
            if (cp[1] != 0)
                msg_panic("parameter %s: bad time unit in default value: %s", name, defval);
            return *cp;
        }
    }
    msg_panic("parameter %s: missing time unit in default value: %s", name, defval);
}

// Leaves *intval in seconds. def_unit applies only to a value without a unit letter, so "10" with
// 'h' gives 36000 but "1w" stays a week.
int convert_mail_conf_time(const char *name, int *intval, int def_unit) {
    const char *strval = mail_conf_lookup_eval(name);

    if (strval == nullptr)
        return 0;
    if (conv_time(strval, intval, def_unit) == 0)
        msg_fatal("parameter %s: bad time value or unit: %s", name, strval);
    return 1;
}

void check_mail_conf_time(const char *name, int intval, int min, int max) {
    // The bounds are in seconds, whatever unit the value was written in.
    if (min && intval < min)
        msg_fatal("invalid %s: %d (min %d)", name, intval, min);
    if (max && intval > max)
        msg_fatal("invalid %s: %d (max %d)", name, intval, max);
}

} // namespace

int get_mail_conf_time(const char *name, const char *defval, int min, int max) {
    // Runs even when the parameter is set, so a default without a unit panics in every
    // configuration.
    int def_unit = get_def_time_unit(name, defval);
    int intval;

    if (convert_mail_conf_time(name, &intval, def_unit) == 0) {
        // The default is stored as text and read back, so it passes through the same expansion and
        // conversion as a set value. A second 0 means the store had no effect.
        set_mail_conf_time(name, defval);
        if (convert_mail_conf_time(name, &intval, def_unit) == 0)
            msg_panic("get_mail_conf_time: parameter not found: %s", name);
    }
    check_mail_conf_time(name, intval, min, max);
    return intval;
}

int get_mail_conf_time2(const char *name1, const char *name2, int defval, int def_unit, int min,
                        int max) {
    char *name = concatenate(name1, name2, (char *)nullptr);
    int intval;

    if (convert_mail_conf_time(name, &intval, def_unit) == 0) {
        // defval is in seconds whatever def_unit says, and the stored "s" keeps it so: 30 with 'm'
        // stays 30.
        set_mail_conf_time_int(name, defval);
        if (convert_mail_conf_time(name, &intval, def_unit) == 0)
            msg_panic("get_mail_conf_time2: parameter not found: %s", name);
    }
    check_mail_conf_time(name, intval, min, max);
    // The check may still print the name, so it is freed last.
    myfree(name);
    return intval;
}

void set_mail_conf_time(const char *name, const char *value) {
    mail_conf_update(name, value);
}

void set_mail_conf_time_int(const char *name, int value) {
    VSTRING *buf = vstring_alloc(16);

    // The explicit "s" makes the stored text independent of the unit a later reader passes.
    mail_conf_update(name, vstring_str(vstring_sprintf(buf, "%ds", value)));
    vstring_free(buf);
}

// Plain int targets are overwritten, so a table can be read again with nothing to free.
void get_mail_conf_time_table(const CONFIG_TIME_TABLE *table) {
    for (; table->name != nullptr; table++)
        *table->target = get_mail_conf_time(table->name, table->defval, table->min, table->max);
}
