// mail_conf.cpp - finding and loading main.cf, and access to its values.
#include "mail_conf.h"

#include "dict.h"
#include "mail_dirs.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "readlline.h"
#include "safe.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Picks the configuration directory, loads its main.cf into the CONFIG_DICT table, and reads,
// expands and updates values there. A load takes the directory from the environment or the
// built-in default, records it as a parameter, and where needed checks it against the default
// main.cf before reading the file. mail_conf_read adds the step that initializes the program's
// parameters, which comes after the load. This variable owns its text, and each load frees and
// replaces it.
char *var_config_dir;

namespace {

const char *const main_cf = "main.cf";

// The parameters of the default main.cf that may list other
// configuration directories.
bool names_config_dirs(const char *name) {
    return strcmp(name, VAR_CONFIG_DIRS) == 0 || strcmp(name, VAR_MULTI_CONF_DIRS) == 0;
}

// Splits a copy, because mystrtok writes into the text it scans. Whole words are compared, so
// "conf" does not match an entry "conf2".
bool lists_word(const char *value, const char *word) {
    char *saved = mystrdup(value);
    char *cp = saved;
    bool found = false;

    for (const char *item; !found && (item = mystrtok(&cp, ", \t\r\n")) != nullptr;)
        found = strcmp(item, word) == 0;
    myfree(saved);
    return found;
}

} // namespace

// Reads the main.cf of the default directory, not the one in config_dir, since a directory must
// not be able to vouch for itself. Returns only when a listed name equals config_dir exactly;
// otherwise the program ends.
void mail_conf_checkdir(const char *config_dir) {
    char *path = concatenate(DEF_CONFIG_DIR, "/", main_cf, (char *)nullptr);
    VSTREAM *fp = vstream_fopen(path, O_RDONLY, 0);

    if (fp == nullptr)
        msg_fatal("open file %s: %m", path);

    VSTRING *buf = vstring_alloc(1);
    bool found = false;
    char *name;
    char *value;

    while (!found && readlline(buf, fp, nullptr) != nullptr) {
        // A non-null result is an error text: the line is not a name and value pair, and it is
        // skipped.
        if (split_nameval(vstring_str(buf), &name, &value) != nullptr)
            continue;
        // The first line that lists the directory settles it; a later setting of the same
        // parameter is not looked at.
        found = names_config_dirs(name) && lists_word(value, config_dir);
    }
    vstring_free(buf);
    if (vstream_fclose(fp) != 0)
        msg_fatal("read file %s: %m", path);
    if (!found) {
        msg_error("untrusted configuration directory name: %s", config_dir);
        msg_fatal("specify \"%s = %s\" in %s", VAR_CONFIG_DIRS, config_dir, path);
    }
    myfree(path);
}

void mail_conf_read(void) {
    mail_conf_suck();
    mail_params_init();
}

void mail_conf_suck(void) {
    const char *config_env = getenv(CONF_ENV_PATH);

    if (var_config_dir != nullptr)
        myfree(var_config_dir);
    // The text is copied, because storage returned by getenv may change with the environment.
    var_config_dir = mystrdup(config_env ? config_env : DEF_CONFIG_DIR);
    set_mail_conf_str(VAR_CONFIG_DIR, var_config_dir);

    // A set-id program must not let its caller pick the configuration.
    if (strcmp(var_config_dir, DEF_CONFIG_DIR) != 0 && safe_getenv(CONF_ENV_PATH) == nullptr &&
        geteuid() != 0)
        mail_conf_checkdir(var_config_dir);

    char *path = concatenate(var_config_dir, "/", main_cf, (char *)nullptr);
    // A zero result means that the file could not be opened, and the program does not go on
    // without it.
    if (dict_load_file_xt(CONFIG_DICT, path) == 0)
        msg_fatal("open %s: %m", path);
    myfree(path);
}

void mail_conf_flush(void) {
    // The check makes a flush without a loaded table do nothing.
    if (dict_handle(CONFIG_DICT) != nullptr)
        dict_unregister(CONFIG_DICT);
}

const char *mail_conf_eval(const char *text) {
    return dict_eval(CONFIG_DICT, text, 1);
}

const char *mail_conf_eval_once(const char *text) {
    return dict_eval(CONFIG_DICT, text, 0);
}

const char *mail_conf_lookup(const char *name) {
    return dict_lookup(CONFIG_DICT, name);
}

const char *mail_conf_lookup_eval(const char *name) {
    const char *value = mail_conf_lookup(name);

    // An unset parameter stays null and is not expanded, which lets the typed readers tell it from
    // an empty value.
    return value ? mail_conf_eval(value) : nullptr;
}

void mail_conf_update(const char *name, const char *value) {
    dict_update(CONFIG_DICT, name, value);
}
