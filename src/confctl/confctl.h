// confctl.h - the configuration utility: what its modules share. The
// listing walks a registry of known parameters (built-in, per-service and
// user-defined), reads main.cf as the raw table "mail_dict" and master.cf
// as a table of entries; -e and -# edit main.cf in place.
#pragma once

#include "argv.h"
#include "dict.h"
#include "htable.h"
#include "vstring.h"

// Mode flags: one bit per option.
#define CFK_SHOW_NONDEF (1 << 0)     // -n
#define CFK_SHOW_DEFS (1 << 1)       // -d
#define CFK_SHOW_NAME (1 << 2)       // on unless -h
#define CFK_SHOW_MAPS (1 << 3)       // -m
#define CFK_EDIT_MAIN (1 << 4)       // -e
#define CFK_SHOW_LOCKS (1 << 5)      // -l
#define CFK_SHOW_EVAL (1 << 6)       // reserved
#define CFK_SHOW_SASL_SERV (1 << 7)  // -a
#define CFK_SHOW_SASL_CLNT (1 << 8)  // -A
#define CFK_COMMENT_OUT (1 << 9)     // -#
#define CFK_SHOW_MASTER (1 << 10)    // -M
#define CFK_FOLD_LINE (1 << 11)      // -f
#define CFK_DUMP_DSN_TEMPL (1 << 12) // -t
#define CFK_EXP_DSN_TEMPL (1 << 13)  // -b

// Parameter classes (-C) and node flags.
#define CFK_PARAM_FLAG_RAW 1
#define CFK_PARAM_FLAG_BUILTIN 2
#define CFK_PARAM_FLAG_SERVICE 4
#define CFK_PARAM_FLAG_USER 8
#define CFK_PARAM_MASK_CLASS (CFK_PARAM_FLAG_BUILTIN | CFK_PARAM_FLAG_SERVICE | CFK_PARAM_FLAG_USER)

extern int cfk_cmd_mode;
extern int cfk_param_class;

// ---- The built-in catalogue (confctl_catalogue.cpp) ----

enum CFK_KIND {
    CFK_KIND_TIME,
    CFK_KIND_BOOL,
    CFK_KIND_INT,
    CFK_KIND_STR,
    CFK_KIND_COMPUTED,
    CFK_KIND_RAW,
    CFK_KIND_NINT,
    CFK_KIND_NBOOL,
    CFK_KIND_LONG,
};

struct CFK_CATALOGUE_ROW {
    const char *name;
    CFK_KIND kind;
    const char *defval; // as printed; empty for a computed default
    long min;
    long max;
};

// In registration order (kind, then name); ended by a null name.
extern const CFK_CATALOGUE_ROW cfk_catalogue[];

// The computed defaults of mydomain and mynetworks (myhostname's is
// check_myhostname()).
const char *cfk_check_mydomainname(void);
const char *cfk_check_mynetworks(void);

// ---- The registry (confctl_registry.cpp) ----

typedef const char *(*CFK_CONVERT_FN)(const void *param_data);

struct CFK_PARAM_NODE {
    int flags;
    const void *param_data;
    CFK_CONVERT_FN convert_fn;
};

extern HTABLE *cfk_param_table;

void register_builtin_parameters(void);
void register_service_parameters(void);
void register_user_parameters(void);
const char *convert_param_node(int mode, const char *name, CFK_PARAM_NODE *node);
void flag_unused_main_parameters(void);
void flag_unused_master_parameters(void);

// ---- master.cf (confctl_master.cpp) ----

struct CFK_MASTER_ENT {
    char *name_space;    // service "." type
    ARGV *argv;          // the fields, options normalised
    DICT *all_params;    // the -o settings, or null
    HTABLE *valid_names; // names used within the entry, or null
};

extern CFK_MASTER_ENT *cfk_master_table;

// Reads master.cf of the configuration directory; a file that cannot be
// opened is fatal when fail_on_open is set, else a warning.
void read_master(bool fail_on_open);
// One logical line's fields with every override as "-o" and its setting,
// or null for fewer than eight fields.
ARGV *cfk_split_master_entry(const char *line);
// The entry laid out at the goal columns (folded under CFK_FOLD_LINE),
// without the final newline.
void cfk_format_master_entry(VSTRING *out, int mode, ARGV *argv);
void show_master(int mode, char **filters);

// ---- Output (confctl_print.cpp) ----

// One parameter line: words joined by single blanks, folded under -f.
void cfk_print_line(int mode, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void show_parameters(int mode, int param_class, char **names);
// The configuration directory in use, stored as config_directory.
void set_config_dir(void);
const char *cfk_main_cf_path(void);

// ---- Editing (confctl_edit.cpp) ----

void edit_parameters(int mode, int argc, char **argv);
