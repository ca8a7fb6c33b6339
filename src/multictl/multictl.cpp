// multictl - the instance manager: lists the instances of the mail system
// on this host, runs vantrel (or any command) for a selection of them in a
// fixed order, and hands the lifecycle actions to multictl-script in the
// daemon directory with an environment that describes the instance.
#include "argv.h"
#include "clean_env.h"
#include "cmd_setup.h"
#include "htable.h"
#include "mail_conf.h"
#include "mail_dirs.h"
#include "mail_params.h"
#include "mail_version.h"
#include "msg.h"
#include "multictl_params.h"
#include "multictl_paths.h"
#include "mymalloc.h"
#include "ring.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One configured instance, linked through ring into instance_hd with the primary first. The
// strings are mystrdup() copies. Both name and gname are filled through opt_string(), so a missing
// value is null rather than an empty string, and callers test for null only.
struct INSTANCE {
    RING ring;
    char *config_dir;
    char *queue_dir;
    char *data_dir;
    char *name;  // null: none
    char *gname; // null: none
    int enabled;
    int primary;
};

#define SEL_NONE 0
#define SEL_ALL 1
#define SEL_NAME 2
#define SEL_GROUP 3

// The name points at the option's argument, and is null for SEL_NONE and SEL_ALL. SEL_NONE stays
// distinct from SEL_ALL because the edit actions tell "no selection given" from "-a"; main turns
// it into SEL_ALL just for listing and running commands.
struct INST_SELECTION {
    int type;
    const char *name;
};

// "-" arrives as the empty string: no name, no group.
struct NAME_ASSIGNMENT {
    // Null means the option was not given and the old value stays; the empty string removes the
    // old value.
    const char *name;
    const char *gname;
};

// Modes and edit actions.
#define MODE_CONTROL 1
#define MODE_LIST 2
#define MODE_EXEC 4
#define EDIT_CREATE 16
#define EDIT_IMPORT 32
#define EDIT_DESTROY 64
#define EDIT_DEPORT 128
#define EDIT_ENABLE 256
#define EDIT_DISABLE 512
#define EDIT_ASSIGN 1024
#define EDIT_INIT 2048
// Modes and actions are separate bits of one word, so main can detect a second choice with one
// test and mask out the action with this value.
#define EDIT_ANY                                                                                   \
    (EDIT_CREATE | EDIT_IMPORT | EDIT_DESTROY | EDIT_DEPORT | EDIT_ENABLE | EDIT_DISABLE |         \
     EDIT_ASSIGN | EDIT_INIT)

// Iteration flags.
#define ITER_REVERSE 1
#define ITER_START 2 // a disabled instance gets "check"
#define ITER_SKIP_DISABLED 4

// What changed, for the script's environment.
#define EXP_LIST 1
#define EXP_NAME 2
#define EXP_GROUP 4

struct EDIT_ACTION {
    const char *word;
    int code;
};

// In the order of the fatal text that lists them.
constexpr EDIT_ACTION edit_actions[] = {
    {.word = "create", .code = EDIT_CREATE}, {.word = "destroy", .code = EDIT_DESTROY},
    {.word = "import", .code = EDIT_IMPORT}, {.word = "deport", .code = EDIT_DEPORT},
    {.word = "enable", .code = EDIT_ENABLE}, {.word = "disable", .code = EDIT_DISABLE},
    {.word = "assign", .code = EDIT_ASSIGN}, {.word = "init", .code = EDIT_INIT},
};

constexpr const char *name_prefix = "vantrel-";
// The '/' is in this set, so group names may contain it; check_name_assignment() refuses it for
// instance names in a separate test.
constexpr const char *safe_name_chars = "!@%-_=+:./";
constexpr const char *list_delims = ", \t\r\n";
constexpr const char *default_path = "/bin:/usr/bin:/sbin:/usr/local/sbin:/usr/ucb";

// The list head is a bare RING, not part of an INSTANCE: loops stop when they come back to it, and
// it must not be passed to instance_of(). main initializes it before the first instance is added.
RING instance_hd;
// Maps each claimed name or directory to a string "config_dir, parameter" that tells who holds it.
HTABLE *claim_table;

INSTANCE *instance_of(RING *ring) {
    return RING_TO_APPL(ring, INSTANCE, ring);
}

// Folds null and empty into null and copies anything else, which gives INSTANCE its one form for
// "none".
char *opt_string(const char *value) {
    return value != nullptr && *value != 0 ? mystrdup(value) : nullptr;
}

void set_var(const char *name, const char *value) {
    if (setenv(name, value, 1) < 0)
        msg_fatal("setenv: %m");
}

// Compares whole words, so "stop" is not found through "quick-stop". An empty list has no words
// and gives false.
bool word_in_list(const char *word, const char *list) {
    ARGV *words = argv_split(list, list_delims);
    bool found = false;
    for (int n = 0; n < words->argc && !found; n++)
        found = strcmp(words->argv[n], word) == 0;
    argv_free(words);
    return found;
}

// ---- Claims: no two instances share a name or a directory ----

void claim(INSTANCE *inst, const char *param, const char *value) {
    // The owner is the pair of instance and parameter, so one instance using the same directory
    // for two parameters conflicts with itself.
    std::string who = std::string(inst->config_dir) + ", " + param;
    if (const char *owner = static_cast<const char *>(htable_find(claim_table, value))) {
        // Claiming the same value again for the same parameter is harmless. New instances depend
        // on this: apply_name_assignment() claims the name, and claim_instance() then claims it a
        // second time.
        if (who == owner)
            return;
        msg_fatal("instance %s, %s=%s conflicts with instance %s=%s", inst->config_dir, param,
                  value, owner, value);
    }
    htable_enter(claim_table, value, mystrdup(who.c_str()));
}

// Needs all three directories filled in, since they serve as table keys; only the name may be
// null. Names and directories share one table.
void claim_instance(INSTANCE *inst) {
    if (inst->name != nullptr)
        claim(inst, VAR_MULTI_NAME, inst->name);
    claim(inst, VAR_CONFIG_DIR, inst->config_dir);
    claim(inst, VAR_QUEUE_DIR, inst->queue_dir);
    claim(inst, VAR_DATA_DIR, inst->data_dir);
    // The command and daemon directories are common to the instances, so they are claimed once,
    // for the primary. A secondary that uses one of them as its own directory then conflicts.
    if (inst->primary) {
        claim(inst, VAR_COMMAND_DIR, var_command_dir);
        claim(inst, VAR_DAEMON_DIR, var_daemon_dir);
    }
}

// ---- Loading ----

INSTANCE *new_instance(const char *config_dir) {
    INSTANCE *inst = static_cast<INSTANCE *>(mymalloc(sizeof(INSTANCE)));
    *inst = {};
    inst->config_dir = mystrdup(config_dir);
    return inst;
}

// The five settings of a secondary instance, as confctl reports them.
void read_instance_settings(INSTANCE *inst) {
    // The order here only decides the arguments to confctl; the replies are recognized by name.
    // The count must agree with the execl() call and with the check of found below.
    static const char *const names[] = {VAR_QUEUE_DIR, VAR_DATA_DIR, VAR_MULTI_NAME,
                                        VAR_MULTI_GROUP, VAR_MULTI_ENABLE};
    const char *dir = inst->config_dir;
    int pipe_fds[2];
    if (pipe(pipe_fds) < 0)
        msg_fatal("Cannot parse %s/main.cf file: %m", dir);
    std::string confctl = std::string(var_command_dir) + "/confctl";
    pid_t pid = fork();
    if (pid < 0)
        msg_fatal("Cannot parse %s/main.cf file: %m", dir);
    if (pid == 0) {
        (void)close(pipe_fds[0]);
        // confctl writes its answer to standard output, so the pipe's write end has to take that
        // place before the exec.
        if (dup2(pipe_fds[1], STDOUT_FILENO) < 0)
            _exit(1);
        (void)close(pipe_fds[1]);
        execl(confctl.c_str(), confctl.c_str(), "-c", dir, names[0], names[1], names[2], names[3],
              names[4], (char *)nullptr);
        // Reached only when execl() fails, and ends just the child. The parent then sees the end
        // of the pipe without the five settings and stops with its own message.
        msg_fatal("execl %s: %m", confctl.c_str());
    }
    (void)close(pipe_fds[1]);
    // The parent has closed its copy of the write end by now; with that copy open, the read loop
    // would never see end of file.
    VSTREAM *fp = vstream_fdopen(pipe_fds[0], O_RDONLY);
    VSTRING *line = vstring_alloc(100);
    int found = 0;
    while (vstring_get_nonl(line, fp) != VSTREAM_EOF) {
        char *name;
        char *value;
        char *cp = vstring_str(line);
        if (split_nameval(cp, &name, &value) != nullptr)
            msg_fatal("Invalid %s/main.cf parameter: %s", dir, vstring_str(line));
        if (strcmp(name, VAR_QUEUE_DIR) == 0) {
            inst->queue_dir = mystrdup(value);
        } else if (strcmp(name, VAR_DATA_DIR) == 0) {
            inst->data_dir = mystrdup(value);
        } else if (strcmp(name, VAR_MULTI_NAME) == 0) {
            inst->name = opt_string(value);
        } else if (strcmp(name, VAR_MULTI_GROUP) == 0) {
            inst->gname = opt_string(value);
        } else if (strcmp(name, VAR_MULTI_ENABLE) == 0) {
            // Only "yes" and "no" are accepted, in either case of letters; anything else is fatal,
            // so enabled is not left to a guess.
            if (strcasecmp(value, "yes") == 0)
                inst->enabled = 1;
            else if (strcasecmp(value, "no") == 0)
                inst->enabled = 0;
            else
                msg_fatal("Unexpected %s/main.cf entry: %s = %s", dir, name, value);
        } else {
            // Lines with other names are skipped and do not count towards found.
            continue;
        }
        found++;
    }
    vstring_free(line);
    (void)vstream_fclose(fp);
    int status;
    // The child is reaped only after its output was read to the end. Waiting first could hang both
    // processes if the output filled the pipe. A wait interrupted by a signal is repeated.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            msg_fatal("waitpid: %m");
    // With all five lines seen, both directories are non-null, which claim_instance() relies on.
    if (found != 5)
        msg_fatal("Failed to obtain all required %s/main.cf parameters", dir);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        msg_fatal("Cannot parse %s/main.cf file", dir);
}

// Builds the primary from multictl's own configuration variables, with no confctl run. It neither
// claims values nor joins the list, so edit_instances() can use it for "init" without loading
// anything.
INSTANCE *primary_instance(void) {
    INSTANCE *inst = new_instance(var_config_dir);
    inst->queue_dir = mystrdup(var_queue_dir);
    inst->data_dir = mystrdup(var_data_dir);
    inst->name = opt_string(var_multi_name);
    inst->gname = opt_string(var_multi_group);
    inst->enabled = var_multi_enable;
    inst->primary = 1;
    ARGV *dirs = argv_split(var_multi_conf_dirs, list_delims);
    // With no secondary instances configured, the primary counts as enabled whatever its own
    // setting says.
    if (dirs->argc == 0)
        inst->enabled = 1;
    argv_free(dirs);
    return inst;
}

// Claims before linking, so a conflict ends the program before the instance is in the list.
// Prepending to the head puts the instance at the tail of the ring.
void append_instance(INSTANCE *inst) {
    claim_instance(inst);
    ring_prepend(&instance_hd, &inst->ring);
}

// The primary goes in first; primary_of_list() and the loops that start at the second element
// depend on that. The secondaries follow in their configured order, each read with a confctl run
// of its own.
void load_instances(void) {
    append_instance(primary_instance());
    ARGV *dirs = argv_split(var_multi_conf_dirs, list_delims);
    for (int n = 0; n < dirs->argc; n++) {
        INSTANCE *inst = new_instance(dirs->argv[n]);
        read_instance_settings(inst);
        append_instance(inst);
    }
    argv_free(dirs);
}

// ---- Selection and iteration ----

bool match_instance(const INSTANCE *inst, const INST_SELECTION *sel) {
    switch (sel->type) {
    case SEL_ALL:
        return true;
    case SEL_GROUP:
        return inst->gname != nullptr && strcmp(inst->gname, sel->name) == 0;
    case SEL_NAME: {
        // "-" selects the primary, whether or not it has a name.
        if (inst->primary && strcmp(sel->name, "-") == 0)
            return true;
        // A selection that begins with '/' is taken as a configuration directory. An instance
        // without a name is also compared by directory.
        if (*sel->name != '/' && inst->name != nullptr) {
            const char *name = inst->name;
            size_t len = strlen(name_prefix);
            // The prefix may be left out of the selection: for an instance "vantrel-out", the
            // selection "out" is compared with the name past its prefix, while "vantrel-out" is
            // compared with the full name. Both match.
            if (strncmp(name, name_prefix, len) == 0 && strncmp(sel->name, name_prefix, len) != 0)
                name += len;
            return strcmp(name, sel->name) == 0;
        }
        return strcmp(inst->config_dir, sel->name) == 0;
    }
    default:
        return false;
    }
}

// Describes the instance to a command run with "-x". Runs in the forked child, so one instance's
// values do not reach the next. A missing name or group is exported as an empty string, where
// run_script() uses "-".
void export_exec_env(const INSTANCE *inst) {
    set_var(CONF_ENV_PATH, inst->config_dir);
    set_var(VAR_DAEMON_DIR, var_daemon_dir);
    set_var(VAR_COMMAND_DIR, var_command_dir);
    set_var(VAR_CONFIG_DIR, inst->config_dir);
    set_var(VAR_QUEUE_DIR, inst->queue_dir);
    set_var(VAR_DATA_DIR, inst->data_dir);
    set_var(VAR_MULTI_NAME, inst->name ? inst->name : "");
    set_var(VAR_MULTI_GROUP, inst->gname ? inst->gname : "");
    set_var(VAR_MULTI_ENABLE, inst->enabled ? "yes" : "no");
}

// Puts the command directory ahead of the existing search path, or ahead of default_path when PATH
// is unset or empty.
void prepend_command_path(void) {
    const char *path = getenv("PATH");
    std::string value =
        std::string(var_command_dir) + ":" + (path != nullptr && *path != 0 ? path : default_path);
    set_var("PATH", value.c_str());
}

// Runs argv for one instance and waits; 0 when it exited 0.
int run_for(const INSTANCE *inst, char **argv, int mode) {
    pid_t pid = fork();
    if (pid < 0) {
        msg_warn("fork %s: %m", argv[0]);
        return -1;
    }
    if (pid == 0) {
        // The vantrel command gets only the configuration directory through the environment; other
        // commands get the full description and the extended PATH.
        if (mode == MODE_CONTROL) {
            set_var(CONF_ENV_PATH, inst->config_dir);
        } else {
            export_exec_env(inst);
            prepend_command_path();
        }
        execvp(argv[0], argv);
        // Ends only the child. The parent counts this as a failed run and goes on with the next
        // instance.
        msg_fatal("execvp %s: %m", argv[0]);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            msg_fatal("waitpid: %m");
    // Death by a signal counts as failure, just like a non-zero exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// Runs cmd once for each selected instance, one after another in list order or reversed. A failed
// run does not stop the loop; it makes the result 1, which becomes multictl's exit status.
// word_index is the position of the command word, the one argument that may change between
// instances.
int iterate(const INST_SELECTION *sel, int flags, ARGV *cmd, int word_index, int mode) {
    int matched = 0;
    int failed = 0;
    const char *word = cmd->argv[word_index];
    for (RING *r = flags & ITER_REVERSE ? ring_pred(&instance_hd) : ring_succ(&instance_hd);
         r != &instance_hd; r = flags & ITER_REVERSE ? ring_pred(r) : ring_succ(r)) {
        INSTANCE *inst = instance_of(r);
        // Skipped instances do not count as matched, so a stop command whose selection holds only
        // disabled instances ends in "No matching instances".
        if ((flags & ITER_SKIP_DISABLED) && !inst->enabled)
            continue;
        if (!match_instance(inst, sel))
            continue;
        matched++;
        // Set anew for each instance, so a "check" given to a disabled one does not carry over.
        // With "start", a disabled instance gets "vantrel -- check" and an enabled one "vantrel --
        // start".
        cmd->argv[word_index] =
            const_cast<char *>((flags & ITER_START) && !inst->enabled ? "check" : word);
        if (run_for(inst, cmd->argv, mode) != 0)
            failed = 1;
    }
    cmd->argv[word_index] = const_cast<char *>(word);
    if (matched == 0)
        msg_fatal("No matching instances");
    return failed;
}

void list_instances(const INST_SELECTION *sel, int reverse) {
    for (RING *r = reverse ? ring_pred(&instance_hd) : ring_succ(&instance_hd); r != &instance_hd;
         r = reverse ? ring_pred(r) : ring_succ(r)) {
        INSTANCE *inst = instance_of(r);
        if (!match_instance(inst, sel))
            continue;
        vstream_printf("%-15s %-15s %-9s %s\n", inst->name ? inst->name : "-",
                       inst->gname ? inst->gname : "-", inst->enabled ? "y" : "n",
                       inst->config_dir);
    }
    // Output is buffered, so write errors such as a full disk may show up only at the flush.
    if (vstream_fflush(VSTREAM_OUT) != 0)
        msg_fatal("error writing output: %m");
}

// ---- Lifecycle actions ----

void check_name_assignment(const NAME_ASSIGNMENT *assign) {
    if (const char *name = assign->name; name != nullptr && *name != 0) {
        // The cast keeps bytes above 127 from reaching isalnum() as negative values, for which its
        // behavior is undefined.
        for (const char *cp = name; *cp; cp++)
            if (!isalnum((unsigned char)*cp) && strchr(safe_name_chars, *cp) == nullptr)
                msg_fatal("Unsafe characters in new instance name: '%s'", name);
        if (strchr(name, '/') != nullptr)
            msg_fatal("Illegal '/' character in new instance name: '%s'", name);
        if (strncmp(name, name_prefix, strlen(name_prefix)) != 0)
            msg_fatal("New instance name must start with '%s'", name_prefix);
    }
    if (const char *group = assign->gname; group != nullptr)
        for (const char *cp = group; *cp; cp++)
            if (!isalnum((unsigned char)*cp) && strchr(safe_name_chars, *cp) == nullptr)
                msg_fatal("Unsafe characters in '-G %s'", group);
}

// Applies the options that were given and returns EXP_NAME and EXP_GROUP bits for values that
// really differ. Only a new, non-empty name is claimed; groups are meant to be shared and are not.
// Run check_name_assignment() first, as this does no checking of characters.
int apply_name_assignment(INSTANCE *inst, const NAME_ASSIGNMENT *assign) {
    int changed = 0;
    if (assign->name != nullptr) {
        const char *old = inst->name ? inst->name : "";
        if (strcmp(old, assign->name) != 0) {
            if (*assign->name)
                claim(inst, VAR_MULTI_NAME, assign->name);
            inst->name = opt_string(assign->name);
            changed |= EXP_NAME;
        }
    }
    if (assign->gname != nullptr) {
        const char *old = inst->gname ? inst->gname : "";
        if (strcmp(old, assign->gname) != 0) {
            inst->gname = opt_string(assign->gname);
            changed |= EXP_GROUP;
        }
    }
    return changed;
}

// Takes exactly one action bit; a combination of bits matches no entry and panics.
const char *action_word(int action) {
    for (const EDIT_ACTION &a : edit_actions)
        if (a.code == action)
            return a.word;
    msg_panic("unknown edit action %d", action);
}

INSTANCE *primary_of_list(void) {
    return instance_of(ring_succ(&instance_hd));
}

// Makes the instance for "create" or "import" from the name=value arguments, with defaults beside
// the primary's directories. The result is neither claimed nor linked, and its name is not yet set
// from assign: the caller does both afterwards.
INSTANCE *build_new_instance(int action, char **args, const NAME_ASSIGNMENT *assign) {
    check_name_assignment(assign);
    char *settings[3] = {};
    static const char *const names[3] = {VAR_CONFIG_DIR, VAR_QUEUE_DIR, VAR_DATA_DIR};
    // Limits the search to the first entries of names: "create" accepts all three directories,
    // while "import" accepts only the configuration directory because the other two are read from
    // the existing instance.
    int allowed = action == EDIT_CREATE ? 3 : 1;
    for (char **arg = args; *arg; arg++) {
        // Splitting writes into its buffer, so it works on a copy and the original argument stays
        // whole for messages.
        char *copy = mystrdup(*arg);
        char *name;
        char *value;
        if (split_nameval(copy, &name, &value) != nullptr)
            msg_fatal("Malformed parameter setting '%s'", *arg);
        int n = 0;
        while (n < allowed && strcmp(names[n], name) != 0)
            n++;
        if (n == allowed)
            msg_fatal("Parameter '%s' not valid with action %s", name, action_word(action));
        // When a parameter is given twice, the later value replaces the earlier one.
        settings[n] = multictl_path_setting(*arg, value);
    }
    INSTANCE *primary = primary_of_list();
    const char *defaults[3] = {primary->config_dir, primary->queue_dir, primary->data_dir};
    const char *new_name = assign->name;
    // Without a setting the directory is derived from the new name, so leaving out both the
    // setting and "-I" is fatal inside multictl_private_path().
    INSTANCE *inst = new_instance(
        settings[0] ? settings[0] : multictl_private_path(names[0], defaults[0], new_name));
    // Checked ahead of claim_instance() so that a directory already in use is reported before
    // confctl is run on it.
    if (const char *owner = static_cast<const char *>(htable_find(claim_table, inst->config_dir)))
        msg_fatal("new %s=%s is already in use by instance %s=%s", VAR_CONFIG_DIR, inst->config_dir,
                  owner, inst->config_dir);
    if (action == EDIT_IMPORT) {
        read_instance_settings(inst);
    } else {
        inst->queue_dir =
            settings[1] ? settings[1] : multictl_private_path(names[1], defaults[1], new_name);
        inst->data_dir =
            settings[2] ? settings[2] : multictl_private_path(names[2], defaults[2], new_name);
    }
    return inst;
}

// Places the new instance just before the first secondary that matches the selection, or at the
// end without one. With "-a" that means before the first secondary, or at the end if there is
// none; a name or group that matches no secondary is fatal.
void insert_new_instance(INSTANCE *inst, const INST_SELECTION *sel) {
    claim_instance(inst);
    if (sel->type != SEL_NONE) {
        // Starts at the second element, so nothing can be placed ahead of the primary.
        for (RING *r = ring_succ(ring_succ(&instance_hd)); r != &instance_hd; r = ring_succ(r)) {
            if (match_instance(instance_of(r), sel)) {
                ring_prepend(r, &inst->ring);
                return;
            }
        }
        if (sel->type != SEL_ALL)
            msg_fatal("No matching secondary instances");
    }
    ring_prepend(&instance_hd, &inst->ring);
}

// Returns the first match in list order; the primary can be selected too, so callers that must not
// touch it check for that themselves.
INSTANCE *selected_instance(const INST_SELECTION *sel) {
    if (sel->type != SEL_NAME)
        msg_fatal("Select an instance via '-i name'");
    for (RING *r = ring_succ(&instance_hd); r != &instance_hd; r = ring_succ(r))
        if (match_instance(instance_of(r), sel))
            return instance_of(r);
    msg_fatal("No instance named %s", sel->name);
}

// Replaces this process with the script, so its exit status becomes multictl's. Only settings
// marked in changed are exported as new values.
[[noreturn]] void run_script(int action, const INSTANCE *target, int changed) {
    // Comes before the settings below, so that cleaning the environment cannot drop them.
    cmd_setup_clean_env();
    prepend_command_path();
    // This names the primary's configuration, while VAR_CONFIG_DIR below names that of the
    // instance being acted on.
    set_var(CONF_ENV_PATH, var_config_dir);
    set_var(VAR_COMMAND_DIR, var_command_dir);
    set_var(VAR_DAEMON_DIR, var_daemon_dir);
    set_var(VAR_CONFIG_DIR, target->config_dir);
    set_var(VAR_QUEUE_DIR, target->queue_dir);
    set_var(VAR_DATA_DIR, target->data_dir);
    if (changed & EXP_LIST) {
        std::string dirs;
        // Lists the secondaries only, separated by spaces, in ring order. Insertions and removals
        // must therefore be done before this call.
        for (RING *r = ring_succ(ring_succ(&instance_hd)); r != &instance_hd; r = ring_succ(r))
            dirs += (dirs.empty() ? "" : " ") + std::string(instance_of(r)->config_dir);
        set_var(VAR_MULTI_CONF_DIRS, dirs.c_str());
    }
    if (changed & EXP_NAME)
        set_var(VAR_MULTI_NAME, target->name ? target->name : "-");
    if (changed & EXP_GROUP)
        set_var(VAR_MULTI_GROUP, target->gname ? target->gname : "-");
    std::string script = std::string(var_daemon_dir) + "/multictl-script";
    execl(script.c_str(), script.c_str(), "-e", action_word(action), (char *)nullptr);
    msg_fatal("%s: %m", script.c_str());
}

[[noreturn]] void edit_instances(int action, const INST_SELECTION *sel,
                                 const NAME_ASSIGNMENT *assign, char **args) {
    // Handled before loading, since it needs only the primary and passes on no changes.
    if (action == EDIT_INIT) {
        run_script(action, primary_instance(), 0);
    }
    load_instances();
    if (action == EDIT_CREATE || action == EDIT_IMPORT) {
        INSTANCE *inst = build_new_instance(action, args, assign);
        // The list always changes here, even when no name or group was assigned.
        int changed = apply_name_assignment(inst, assign) | EXP_LIST;
        insert_new_instance(inst, sel);
        run_script(action, inst, changed);
    }
    INSTANCE *inst = selected_instance(sel);
    int changed = 0;
    if (action == EDIT_DESTROY || action == EDIT_DEPORT) {
        if (inst->primary)
            msg_fatal("Cannot remove the primary instance");
        if (inst->enabled)
            msg_fatal("Cannot remove enabled instances");
        // Takes the instance out of the ring so that the exported list lacks it; inst itself stays
        // valid for run_script().
        ring_detach(&inst->ring);
        changed = EXP_LIST;
    } else if (action == EDIT_ASSIGN) {
        check_name_assignment(assign);
        changed = apply_name_assignment(inst, assign);
        // The assigned values equal the present ones, so the script is not run and this counts as
        // success.
        if (changed == 0)
            exit(0);
    }
    run_script(action, inst, changed);
}

// ---- Command line ----

[[noreturn]] void usage(const char *me) {
    msg_fatal("Usage:%s -l [-v] [-a] [-g group] [-i instance] | "
              "%s -p [-v] [-a] [-g group] [-i instance] command... | "
              "%s -x [-v] [-a] [-i name] [-g group] command... | "
              "%s -e action [-v] [-a] [-i name] [-g group] [-I name] [-G group] "
              "[param=value ...]",
              me, me, me, me);
}

int edit_action_code(const char *word) {
    for (const EDIT_ACTION &a : edit_actions)
        if (strcmp(a.word, word) == 0)
            return a.code;
    msg_fatal("Invalid '-e' edit action '%s'. Specify '%s', '%s', '%s', '%s', '%s', '%s', "
              "'%s' or '%s'",
              word, "create", "destroy", "import", "deport", "enable", "disable", "assign", "init");
}

const char *dash_is_none(const char *value) {
    return strcmp(value, "-") == 0 ? "" : value;
}

void check_directory(const char *param, const char *dir) {
    struct stat st;
    if (stat(dir, &st) < 0)
        msg_fatal("%s = '%s': directory not found: %m", param, dir);
    if (!S_ISDIR(st.st_mode))
        msg_fatal("%s = '%s' is not a directory", param, dir);
}

} // namespace

int main(int argc, char **argv) {
    cmd_setup_stdio(0, 1);
    const char *me = cmd_setup_logging(argv[0], CMD_SETUP_LOG_SYSLOG | CMD_SETUP_LOG_STDERR_IF_TTY);
    check_mail_version(DEF_MAIL_VERSION);
    if (const char *dir = getenv(CONF_ENV_PATH); dir != nullptr && strcmp(dir, DEF_CONFIG_DIR) != 0)
        msg_fatal("Non-default configuration directory: %s=%s", CONF_ENV_PATH, dir);

    INST_SELECTION sel = {.type = SEL_NONE, .name = nullptr};
    NAME_ASSIGNMENT assign = {.name = nullptr, .gname = nullptr};
    int selections = 0;
    bool all_seen = false;
    int modes = 0;
    int reverse = 0;
    int ch;
    while ((ch = getopt(argc, argv, "ae:g:i:G:I:lpRvx")) > 0) {
        switch (ch) {
        case 'a':
            // Repeating "-a" counts once, whereas each "-g" or "-i" counts, even with the same
            // value.
            if (!all_seen)
                selections++;
            all_seen = true;
            sel = {.type = SEL_ALL, .name = nullptr};
            break;
        case 'e':
            modes |= edit_action_code(optarg);
            break;
        case 'g':
            selections++;
            sel = {.type = SEL_GROUP, .name = optarg};
            break;
        case 'i':
            selections++;
            sel = {.type = SEL_NAME, .name = optarg};
            break;
        case 'G':
            if (assign.gname != nullptr)
                msg_fatal("Specify at most one '-G' option");
            assign.gname = dash_is_none(optarg);
            break;
        case 'I':
            if (assign.name != nullptr)
                msg_fatal("Specify at most one '-I' option");
            assign.name = dash_is_none(optarg);
            break;
        case 'l':
            modes |= MODE_LIST;
            break;
        case 'p':
            modes |= MODE_CONTROL;
            break;
        case 'R':
            // Each "-R" flips the order, so two of them cancel out.
            reverse = !reverse;
            break;
        case 'v':
            msg_verbose++;
            // Kept in the environment as well, so that forked commands inherit it.
            set_var(CONF_ENV_VERB, "");
            break;
        case 'x':
            modes |= MODE_EXEC;
            break;
        default:
            usage(me);
        }
    }
    char **args = argv + optind;
    int nargs = argc - optind;
    int edit = modes & EDIT_ANY;

    if (selections > 1)
        msg_fatal("Specity no more than one of '-a', '-g', '-i'");
    // modes & (modes - 1) clears the lowest set bit, so anything left means two different modes.
    // For "-l" with "-p", 3 & 2 gives 2 and is refused; "-l" alone gives 2 & 1, which is 0.
    // Repeating the same option sets the same bit and passes.
    if (modes == 0 || (modes & (modes - 1)) != 0)
        msg_fatal("Specify exactly one of '-e', '-l', '-p', '-x'");
    if (modes == MODE_LIST && nargs > 0)
        msg_fatal("Command not allowed with '-l'");
    if ((modes == MODE_CONTROL || modes == MODE_EXEC) && nargs == 0)
        msg_fatal("Command required with '-p' or '-x' option");
    if (reverse && (modes == MODE_CONTROL || edit))
        msg_fatal("The '-p' and '-e' options preclude the use of '-R'");
    if (assign.name != nullptr || assign.gname != nullptr) {
        if (!edit)
            msg_fatal("Cannot assign instance name or group without '-e %s'", "assign");
        if (edit != EDIT_CREATE && edit != EDIT_IMPORT && edit != EDIT_ASSIGN)
            msg_fatal("Cannot assign instance name or group with '-e %s'", action_word(edit));
    }
    if (edit == EDIT_ASSIGN && assign.name == nullptr && assign.gname == nullptr)
        msg_fatal("Specify new instance name or group with '-e %s'", "assign");
    if (nargs > 0 && edit && edit != EDIT_CREATE && edit != EDIT_IMPORT)
        msg_fatal("Parameter overrides not valid with '-e %s'", action_word(edit));

    cmd_setup_read_config();
    get_mail_conf_str_table(multictl_own_params);
    check_directory(VAR_COMMAND_DIR, var_command_dir);
    check_directory(VAR_DAEMON_DIR, var_daemon_dir);
    // The table and the ring head must be ready before either edit_instances() or load_instances()
    // adds an instance.
    claim_table = htable_create(100);
    ring_init(&instance_hd);

    // Does not return: it ends by running the script or by exiting.
    if (edit)
        edit_instances(edit, &sel, &assign, args);
    load_instances();
    if (sel.type == SEL_NONE)
        sel.type = SEL_ALL;
    if (modes == MODE_LIST) {
        list_instances(&sel, reverse);
        return 0;
    }
    ARGV *cmd = argv_alloc(nargs + 2);
    int flags = reverse ? ITER_REVERSE : 0;
    int word_index = 0;
    if (modes == MODE_CONTROL) {
        std::string vantrel = std::string(var_command_dir) + "/vantrel";
        argv_add(cmd, vantrel.c_str(), "--", (char *)nullptr);
        // The command word follows the vantrel path and "--", at index 2; with "-x" the user's
        // command itself is at index 0.
        word_index = 2;
        // The first list that holds the word decides, so a word in both the start and stop lists
        // is treated as a start command. Stop commands run in reverse order, the primary last. A
        // word in none of the lists goes to every selected instance, disabled ones included.
        if (word_in_list(args[0], var_multictl_start_cmds))
            flags = ITER_START;
        else if (word_in_list(args[0], var_multictl_stop_cmds))
            flags = ITER_REVERSE | ITER_SKIP_DISABLED;
        else if (word_in_list(args[0], var_multictl_cntrl_cmds))
            flags = ITER_SKIP_DISABLED;
    }
    for (int n = 0; n < nargs; n++)
        argv_add(cmd, args[n], (char *)nullptr);
    // The vector is passed to execvp(), which needs a null pointer at its end.
    argv_terminate(cmd);
    return iterate(&sel, flags, cmd, word_index, modes);
}
