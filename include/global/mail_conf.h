// mail_conf.h - the parameter file main.cf and typed access to parameters.
//
// main.cf is loaded into an in-memory table registered as CONFIG_DICT. It
// holds every "name = value" of the file as written, every parameter a
// program read that was not set (its default, in the stored form of its
// kind) and values a program set itself. Programs declare the parameters
// they need in static tables and read them at start-up; every conversion,
// range or syntax error ends the process through msg_fatal(), a broken
// program invariant through msg_panic().
//
// A bound of 0 means no bound. String readers return a private copy that
// the caller frees; the table readers free the string a target held
// before they store the new copy, so a target must be null or a string
// from mymalloc(), and a table may be read again.
#pragma once

#include <time.h>

// Registry name of the configuration table.
#define CONFIG_DICT "mail_dict"

// The configuration directory in force (MAIL_CONFIG, or the built-in
// default); also stored as the parameter config_directory.
extern char *var_config_dir;

// ---- The parameter file ----

// mail_conf_suck() followed by mail_params_init(): the start-up call of
// every program.
void mail_conf_read(void);

// Sets var_config_dir and config_directory and loads main.cf from that
// directory into CONFIG_DICT (an existing table is added to). A set-id
// process that is not the super-user accepts a non-default directory only
// when the default main.cf lists it (mail_conf_checkdir()). A missing
// main.cf or a malformed line is fatal.
void mail_conf_suck(void);

// Unregisters CONFIG_DICT when it is registered, so that the next
// mail_conf_suck() starts from an empty table.
void mail_conf_flush(void);

// Accepts config_dir when alternate_config_directories or
// multi_instance_directories in the default main.cf lists it (unexpanded
// values, exact comparison); otherwise logs an error and stops fatally.
void mail_conf_checkdir(const char *config_dir);

// Expands $name, ${name}, $(name), ${name?text}, ${name:text} and $$ in
// text against the configuration table, recursively (the _once form: one
// level). The result is in a buffer shared by all evaluations and stays
// valid until the next one. A syntax error is fatal.
const char *mail_conf_eval(const char *text);
const char *mail_conf_eval_once(const char *text);

// The stored value, unexpanded (lookup) or expanded recursively
// (lookup_eval), or null when not set. The lookup_eval text lives in the
// evaluation buffer above; the lookup text until the entry is replaced.
const char *mail_conf_lookup(const char *name);
const char *mail_conf_lookup_eval(const char *name);

// Stores or replaces a value (copied).
void mail_conf_update(const char *name, const char *value);

// ---- Parameter tables: one record per parameter, ended by a null name ----

struct CONFIG_STR_TABLE {
    const char *name;
    const char *defval; // $-expanded when used
    char **target;
    int min; // minimal length
    int max; // maximal length
};

struct CONFIG_STR_FN_TABLE {
    const char *name;
    const char *(*defval)(void);
    char **target;
    int min;
    int max;
};

struct CONFIG_RAW_TABLE {
    const char *name;
    const char *defval; // never expanded
    char **target;
    int min;
    int max;
};

struct CONFIG_RAW_FN_TABLE {
    const char *name;
    const char *(*defval)(void);
    char **target;
    int min;
    int max;
};

struct CONFIG_INT_TABLE {
    const char *name;
    int defval;
    int *target;
    int min;
    int max;
};

struct CONFIG_INT_FN_TABLE {
    const char *name;
    int (*defval)(void);
    int *target;
    int min;
    int max;
};

struct CONFIG_LONG_TABLE {
    const char *name;
    long defval;
    long *target;
    long min;
    long max;
};

struct CONFIG_LONG_FN_TABLE {
    const char *name;
    long (*defval)(void);
    long *target;
    long min;
    long max;
};

struct CONFIG_BOOL_TABLE {
    const char *name;
    int defval; // 0 or 1
    int *target;
};

struct CONFIG_BOOL_FN_TABLE {
    const char *name;
    int (*defval)(void);
    int *target;
};

struct CONFIG_TIME_TABLE {
    const char *name;
    const char *defval; // a number and one unit letter, e.g. "100s"
    int *target;        // seconds
    int min;
    int max;
};

struct CONFIG_NINT_TABLE {
    const char *name;
    const char *defval; // a number, or text with $ references
    int *target;
    int min;
    int max;
};

struct CONFIG_NINT_FN_TABLE {
    const char *name;
    const char *(*defval)(void);
    int *target;
    int min;
    int max;
};

struct CONFIG_NBOOL_TABLE {
    const char *name;
    const char *defval; // "yes", "no", or text with $ references
    int *target;
};

struct CONFIG_NBOOL_FN_TABLE {
    const char *name;
    const char *(*defval)(void);
    int *target;
};

// ---- Strings: the expanded value; an unset parameter stores the expanded
// default. Lengths out of bounds are fatal. ----

char *get_mail_conf_str(const char *name, const char *defval, int min, int max);
char *get_mail_conf_str2(const char *name1, const char *name2, const char *defval, int min,
                         int max);
char *get_mail_conf_str_fn(const char *name, const char *(*defval)(void), int min, int max);
void set_mail_conf_str(const char *name, const char *value);
void get_mail_conf_str_table(const CONFIG_STR_TABLE *table);
void get_mail_conf_str_fn_table(const CONFIG_STR_FN_TABLE *table);

// ---- Raw strings: never expanded; an unset parameter stores the default
// as written. ----

char *get_mail_conf_raw(const char *name, const char *defval, int min, int max);
char *get_mail_conf_raw_fn(const char *name, const char *(*defval)(void), int min, int max);
void get_mail_conf_raw_table(const CONFIG_RAW_TABLE *table);
void get_mail_conf_raw_fn_table(const CONFIG_RAW_FN_TABLE *table);

// ---- Integers: whole decimal text that fits an int. ----

int get_mail_conf_int(const char *name, int defval, int min, int max);
int get_mail_conf_int2(const char *name1, const char *name2, int defval, int min, int max);
int get_mail_conf_int_fn(const char *name, int (*defval)(void), int min, int max);
void set_mail_conf_int(const char *name, int value);
void get_mail_conf_int_table(const CONFIG_INT_TABLE *table);
void get_mail_conf_int_fn_table(const CONFIG_INT_FN_TABLE *table);

// ---- Long integers. ----

long get_mail_conf_long(const char *name, long defval, long min, long max);
long get_mail_conf_long2(const char *name1, const char *name2, long defval, long min, long max);
long get_mail_conf_long_fn(const char *name, long (*defval)(void), long min, long max);
void set_mail_conf_long(const char *name, long value);
void get_mail_conf_long_table(const CONFIG_LONG_TABLE *table);
void get_mail_conf_long_fn_table(const CONFIG_LONG_FN_TABLE *table);

// ---- Booleans: "yes" or "no" in any case; stored as "yes" or "no". ----

int get_mail_conf_bool(const char *name, int defval);
int get_mail_conf_bool_fn(const char *name, int (*defval)(void));
void set_mail_conf_bool(const char *name, int value);
void get_mail_conf_bool_table(const CONFIG_BOOL_TABLE *table);
void get_mail_conf_bool_fn_table(const CONFIG_BOOL_FN_TABLE *table);

// ---- Times, in seconds. The default's unit letter (its last character)
// is the unit of a bare number. get_mail_conf_time2() takes its default as
// seconds and its unit separately, and stores "%ds". ----

int get_mail_conf_time(const char *name, const char *defval, int min, int max);
int get_mail_conf_time2(const char *name1, const char *name2, int defval, int def_unit, int min,
                        int max);
void set_mail_conf_time(const char *name, const char *value);
void set_mail_conf_time_int(const char *name, int value);
void get_mail_conf_time_table(const CONFIG_TIME_TABLE *table);

// ---- Integers and booleans whose defaults are text: the default is stored
// as written and then converted like a set value, so that a default such
// as "$default_process_limit" is expanded when read. ----

int get_mail_conf_nint(const char *name, const char *defval, int min, int max);
int get_mail_conf_nint2(const char *name1, const char *name2, int defval, int min, int max);
int get_mail_conf_nint_fn(const char *name, const char *(*defval)(void), int min, int max);
void set_mail_conf_nint(const char *name, const char *value);
void set_mail_conf_nint_int(const char *name, int value);
void get_mail_conf_nint_table(const CONFIG_NINT_TABLE *table);
void get_mail_conf_nint_fn_table(const CONFIG_NINT_FN_TABLE *table);

int get_mail_conf_nbool(const char *name, const char *defval);
int get_mail_conf_nbool_fn(const char *name, const char *(*defval)(void));
void set_mail_conf_nbool(const char *name, const char *value);
void get_mail_conf_nbool_table(const CONFIG_NBOOL_TABLE *table);
void get_mail_conf_nbool_fn_table(const CONFIG_NBOOL_FN_TABLE *table);
