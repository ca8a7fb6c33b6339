// vantrel - the super-user's entry point for starting, stopping and
// controlling the mail system. It checks who runs it, reads main.cf,
// builds a clean environment that describes the installation, changes
// into the queue directory and replaces itself by the control script
// vantrel-script in the daemon directory, or, on a host that runs
// several instances, by the multi_instance_wrapper command.
//
// usage: vantrel [-c config_dir] [-Dv] command...
#include "argv.h"
#include "clean_env.h"
#include "cmd_setup.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_version.h"
#include "msg.h"
#include "mymalloc.h"
#include "safe.h"
#include "stringops.h"
#include "vantrel_params.h"

#include <cstdlib>
#include <unistd.h>

namespace {

// The interface of the control script: these variables, in this order,
// each overwriting what import_environment let through.
struct SCRIPT_VAR {
    const char *name;
    char **value;
};

const SCRIPT_VAR script_vars[] = {
    {.name = CONF_ENV_PATH, .value = &var_config_dir},
    {.name = VAR_COMMAND_DIR, .value = &var_command_dir},
    {.name = VAR_DAEMON_DIR, .value = &var_daemon_dir},
    {.name = VAR_DATA_DIR, .value = &var_data_dir},
    {.name = VAR_QUEUE_DIR, .value = &var_queue_dir},
    {.name = VAR_CONFIG_DIR, .value = &var_config_dir},
    {.name = VAR_MAIL_OWNER, .value = &var_mail_owner},
    {.name = VAR_SGID_GROUP, .value = &var_sgid_group},
    {.name = "mailsubmit_path", .value = &var_mailsubmit_path},
    {.name = "mailq_path", .value = &var_mailq_path},
    {.name = "newaliases_path", .value = &var_newaliases_path},
    {.name = "manpage_directory", .value = &var_manpage_dir},
    {.name = "sample_directory", .value = &var_sample_dir},
    {.name = "readme_directory", .value = &var_readme_dir},
    {.name = "html_directory", .value = &var_html_dir},
};

constexpr const char *script_path_env = "/bin:/usr/bin:/sbin:/usr/local/sbin:/usr/ucb";

void set_var(const char *name, const char *value) {
    if (setenv(name, value, 1) < 0)
        msg_fatal("setenv: %m");
}

void check_invoker(void) {
    if (getuid() != 0) {
        msg_error("to submit mail, use the Vantrel mailsubmit command");
        msg_fatal("the vantrel command is reserved for the superuser");
    }
    if (unsafe())
        msg_fatal("the vantrel command must not run as a set-uid process");
}

void enter_directory(const char *dir) {
    if (chdir(dir) < 0)
        msg_fatal("chdir(%s): %m", dir);
}

// The wrapper's words followed by the command words, executed through
// PATH; returns only when multi_instance_directories names no instance.
void maybe_run_wrapper(char **words) {
    ARGV *dirs = argv_split(var_multi_conf_dirs, ", \t\r\n");
    bool multi = dirs->argc > 0;

    argv_free(dirs);
    if (!multi)
        return;
    if (*var_multi_wrapper == 0)
        msg_fatal("multi-instance support is requested, but %s is empty", VAR_MULTI_WRAPPER);
    ARGV *cmd = argv_split(var_multi_wrapper, " \t\r\n");
    for (char **word = words; *word != nullptr; word++)
        argv_add(cmd, *word, (char *)nullptr);
    argv_terminate(cmd);
    execvp(cmd->argv[0], cmd->argv);
    msg_fatal("%s: %m", cmd->argv[0]);
}

} // namespace

int main(int argc, char **argv) {
    cmd_setup_stdio(0, 1);
    cmd_setup_logging(argv[0], CMD_SETUP_LOG_SYSLOG | CMD_SETUP_LOG_STDERR_IF_TTY);
    check_mail_version(DEF_MAIL_VERSION);
    check_invoker();

    int ch;
    while ((ch = getopt(argc, argv, "+c:Dv")) > 0) {
        switch (ch) {
        case 'c':
            if (*optarg != '/')
                msg_fatal("-c requires absolute pathname");
            set_var(CONF_ENV_PATH, optarg);
            break;
        case 'D':
            set_var(CONF_ENV_DEBUG, "");
            break;
        case 'v':
            msg_verbose++;
            set_var(CONF_ENV_VERB, "");
            break;
        default:
            msg_fatal("usage: %s [-c config_dir] [-Dv] command", var_procname);
        }
    }
    bool config_given = getenv(CONF_ENV_PATH) != nullptr;
    cmd_setup_read_config();
    get_mail_conf_str_table(vantrel_own_params);

    cmd_setup_clean_env();
    set_var("PATH", script_path_env);
    for (const SCRIPT_VAR &var : script_vars)
        set_var(var.name, *var.value);

    enter_directory(var_command_dir);
    enter_directory(var_daemon_dir);
    enter_directory(var_queue_dir);

    // argv[optind - 1] becomes the script's own argv[0]; the option words
    // before it are done with.
    char **words = argv + optind;
    if (!config_given)
        maybe_run_wrapper(words);
    char *script = concatenate(var_daemon_dir, "/vantrel-script", (char *)nullptr);
    words[-1] = script;
    execv(script, words - 1);
    msg_fatal("%s: %m", script);
}
