// cmd_setup.cpp - the start-up steps that every command takes.
#include "cmd_setup.h"

#include "argv.h"
#include "clean_env.h"
#include "file_limit.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_task.h"
#include "msg.h"
#include "msg_syslog.h"
#include "msg_vstream.h"
#include "mymalloc.h"
#include "safe.h"
#include "vstream.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Brings a command from raw process state to configured logging, environment and limits.
// cmd_setup_start covers descriptors, verbosity and logging; reading the configuration comes after
// it, and the steps that use var_import_environ or var_message_limit come after that. var_procname
// and syslog_ident carry the command's name between steps, so that cmd_setup_read_config can
// reopen syslog if the configuration changed the name.
constexpr int first_other_fd = 3;
constexpr int last_other_fd = 99;

// The syslog name in use, to tell whether syslog_name changed it.
char *syslog_ident;

void open_syslog(void) {
    const char *ident = mail_task(var_procname);

    if (syslog_ident != nullptr)
        myfree(syslog_ident);
    syslog_ident = mystrdup(ident);
    msg_syslog_init(ident, LOG_PID, LOG_MAIL);
}

} // namespace

void cmd_setup_stdio(int flags, int fail_status) {
    struct stat st;

    umask(022);
    // open returns the lowest free descriptor, so going upwards from 0 makes each new one land on
    // fd itself.
    for (int fd = 0; fd <= STDERR_FILENO; fd++) {
        if (fstat(fd, &st) == 0)
            continue;
        if (open("/dev/null", O_RDWR, 0) != fd)
            msg_fatal_status(fail_status, "open /dev/null: %m");
    }
    if (flags & CMD_SETUP_CLOSE_OTHERS)
        for (int fd = first_other_fd; fd <= last_other_fd; fd++)
            (void)close(fd);
}

CMD_SETUP_ENV cmd_setup_env(void) {
    CMD_SETUP_ENV env = {.verbose = safe_getenv(CONF_ENV_VERB) != nullptr,
                         .debug = safe_getenv(CONF_ENV_DEBUG) != nullptr};

    // A variable counts when it is present, even if empty, and a verbosity already set is kept.
    if (env.verbose && msg_verbose == 0)
        msg_verbose = 1;
    return env;
}

const char *cmd_setup_logging(const char *argv0, int channels) {
    const char *slash = strrchr(argv0, '/');
    const char *name = slash != nullptr && slash[1] != 0 ? slash + 1 : argv0;

    // argv0 must not point into the old var_procname, which is freed before the name is copied.
    if (var_procname != nullptr)
        myfree(var_procname);
    var_procname = mystrdup(name);
    if ((channels & CMD_SETUP_LOG_STDERR) ||
        ((channels & CMD_SETUP_LOG_STDERR_IF_TTY) && isatty(STDERR_FILENO)))
        msg_vstream_init(var_procname, VSTREAM_ERR);
    if (channels & CMD_SETUP_LOG_SYSLOG)
        open_syslog();
    set_mail_conf_str(VAR_PROCNAME, var_procname);
    return var_procname;
}

const char *cmd_setup_start(const char *argv0, int channels, int fail_status) {
    cmd_setup_stdio(0, fail_status);
    (void)cmd_setup_env();
    return cmd_setup_logging(argv0, channels);
}

void cmd_setup_fatal_status(int status) {
    (void)msg_fatal_default_status(status);
}

void cmd_setup_config_dir(const char *dir, int fail_status) {
    if (setenv(CONF_ENV_PATH, dir, 1) < 0)
        msg_fatal_status(fail_status, "out of memory");
}

void cmd_setup_read_config(void) {
    mail_conf_read();
    // syslog_ident is null unless syslog was asked for, so this does not turn it on.
    if (syslog_ident != nullptr && strcmp(syslog_ident, mail_task(var_procname)) != 0)
        open_syslog();
}

void cmd_setup_clean_env(void) {
    ARGV *import_env = argv_split(var_import_environ, ", \t\r\n");

    clean_env(import_env->argv);
    argv_free(import_env);
}

void cmd_setup_file_limit(void) {
    // The limit is only ever lowered; a message limit of zero leaves it alone.
    if (var_message_limit > 0 && var_message_limit < get_file_limit())
        set_file_limit((off_t)var_message_limit);
}
