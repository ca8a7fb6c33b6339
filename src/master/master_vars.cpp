// master_vars.cpp - the master's parameters and the watch over the ones
// that only a stop and start may change.
#include "master_vars.h"

#include "inet_proto.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "master_ent.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cstring>

// Loads the master's parameters and guards those that a running master cannot change.
// master_vars_init() rereads the configuration, fills the variables through the tables, and then
// compares the watched strings with saved copies. The first check saves a value; a later change is
// either accepted, with a notice, or refused with warnings while the saved copy stays as it was.
// The variables themselves are not rolled back.
char *var_master_disable;
int var_throttle_time;
int master_detach = 1;

// The master's own parameters, also read by the catalogue of built-ins.
const CONFIG_STR_TABLE master_str_table[] = {
    {VAR_MASTER_DISABLE, DEF_MASTER_DISABLE, &var_master_disable, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

const CONFIG_INT_TABLE master_int_table[] = {
    {VAR_PROC_LIMIT, DEF_PROC_LIMIT, &var_proc_limit, 1, 0},
    {nullptr, 0, nullptr, 0, 0},
};

const CONFIG_TIME_TABLE master_time_table[] = {
    {VAR_THROTTLE_TIME, DEF_THROTTLE_TIME, &var_throttle_time, 1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

namespace {

// No row has MASTER_WATCH_UPDATE, so each backup keeps the value from the first load.
// master_vars_init() picks the protocols by index 2, so the order of rows matters.
MASTER_STR_WATCH str_watch_table[] = {
    {VAR_CONFIG_DIR, &var_config_dir, nullptr, 0, nullptr},
    {VAR_QUEUE_DIR, &var_queue_dir, nullptr, 0, nullptr},
    {VAR_INET_PROTOCOLS, &var_inet_protocols, nullptr, 0, nullptr},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

void warn_ignored(const char *name) {
    msg_warn("ignoring %s parameter value change", name);
}

void warn_restart(const char *name) {
    msg_warn("to change %s, stop and start Vantrel", name);
}

} // namespace

// Each call compares every row up to the one with a null name. The backup is a heap copy owned by
// the table, because the watched string may be freed and replaced between calls.
void master_str_watch(MASTER_STR_WATCH *table) {
    for (MASTER_STR_WATCH *wp = table; wp->name != nullptr; wp++) {
        if (wp->backup == nullptr) {
            // On a first value the backup is still null while notify runs.
            if (wp->notify)
                wp->notify();
            wp->backup = mystrdup(*wp->value);
        } else if (strcmp(*wp->value, wp->backup) == 0) {
            continue;
        } else if (wp->flags & MASTER_WATCH_UPDATE) {
            myfree(wp->backup);
            if (wp->notify)
                wp->notify();
            wp->backup = mystrdup(*wp->value);
        } else {
            // The backup is left alone, so the warnings return at every check until the old value
            // is restored.
            warn_ignored(wp->name);
            msg_warn("old value: \"%s\", new value: \"%s\"", wp->backup, *wp->value);
            warn_restart(wp->name);
        }
    }
}

void master_int_watch(MASTER_INT_WATCH *table) {
    for (MASTER_INT_WATCH *wp = table; wp->name != nullptr; wp++) {
        // An int has no null to mark a missing backup, so the MASTER_WATCH_SAVED flag says whether
        // one exists.
        if ((wp->flags & MASTER_WATCH_SAVED) == 0) {
            if (wp->notify)
                wp->notify();
            wp->backup = *wp->value;
            wp->flags |= MASTER_WATCH_SAVED;
        } else if (*wp->value == wp->backup) {
            continue;
        } else if (wp->flags & MASTER_WATCH_UPDATE) {
            // The flag is off while notify runs, so the callback sees the same state as for a
            // first value.
            wp->flags &= ~MASTER_WATCH_SAVED;
            if (wp->notify)
                wp->notify();
            wp->backup = *wp->value;
            wp->flags |= MASTER_WATCH_SAVED;
        } else {
            warn_ignored(wp->name);
            msg_warn("old value: \"%d\", new value: \"%d\"", wp->backup, *wp->value);
            warn_restart(wp->name);
        }
    }
}

void master_vars_init(void) {
    mail_conf_flush();
    set_mail_conf_str(VAR_PROCNAME, var_procname);
    mail_conf_read();
    get_mail_conf_str_table(master_str_table);
    get_mail_conf_int_table(master_int_table);
    get_mail_conf_time_table(master_time_table);

    char *path = concatenate(var_config_dir, "/", "master.cf", (char *)nullptr);
    fset_master_ent(path);
    myfree(path);

    // Must follow the loading of the tables, since it compares what was just read.
    master_str_watch(str_watch_table);

    // Reading the global parameters set the address families from the new
    // inet_protocols; the master keeps those it started with.
    const char *start_protocols = str_watch_table[2].backup;
    // The check above has filled the backup by now, so it is not null. If the master started with
    // "ipv4" and the file now says "all", the families are set back to "ipv4".
    if (strcmp(start_protocols, var_inet_protocols) != 0)
        inet_proto_init(VAR_INET_PROTOCOLS, start_protocols);
}
