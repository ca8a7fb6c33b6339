// master_vars.h - the master's own parameters and process-wide settings,
// read at start-up and at every reload, and the watch over parameters
// whose change needs a stop and start.
#pragma once

#include "mail_conf.h"

#define VAR_MASTER_DISABLE "master_service_disable"
#define DEF_MASTER_DISABLE ""
extern char *var_master_disable;

#define VAR_THROTTLE_TIME "service_throttle_time"
#define DEF_THROTTLE_TIME "60s"
extern int var_throttle_time;

// The tables of the master's own parameters.
extern const CONFIG_STR_TABLE master_str_table[];
extern const CONFIG_INT_TABLE master_int_table[];
extern const CONFIG_TIME_TABLE master_time_table[];

// 1, or 0 when the master runs without detaching (-d); every service
// process then gets -d too.
extern int master_detach;

// Discards and re-reads main.cf with the global and master parameters,
// sets the table path to config_directory/master.cf, and warns about
// changes of config_directory, queue_directory and inet_protocols, which
// stay as they were at start-up.
void master_vars_init(void);

// ---- Watched parameters ----

#define MASTER_WATCH_UPDATE 0x01 // accept a changed value
#define MASTER_WATCH_SAVED 0x02  // integer watch: backup holds a value

struct MASTER_STR_WATCH {
    const char *name;
    char **value;         // the parameter's variable
    char *backup;         // saved copy, null at first
    int flags;            // MASTER_WATCH_UPDATE
    void (*notify)(void); // called when a value is taken, or null
};

struct MASTER_INT_WATCH {
    const char *name;
    int *value;
    int backup;
    int flags; // MASTER_WATCH_UPDATE, MASTER_WATCH_SAVED
    void (*notify)(void);
};

// Compare each watched value (tables end with a null name) with its saved
// copy. A first value is saved; a change is taken with
// MASTER_WATCH_UPDATE, else warned about at every call while it lasts.
void master_str_watch(MASTER_STR_WATCH *table);
void master_int_watch(MASTER_INT_WATCH *table);
