// temp_queue_tree.cpp - a private queue directory for the mail library tests.
#include "temp_queue_tree.h"

#include "mail_conf.h"
#include "mail_dirs.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "mymalloc.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets up a throwaway queue tree with its own main.cf and points the mail library's global
// parameters at it. The constructor creates the directories, moves the process into the queue
// directory and calls reload, which writes main.cf, loads it and refreshes the parameters. Tests
// can call reload again with other settings. All this state belongs to the whole process: the
// destructor returns to the old working directory, while the environment and parameters keep their
// last values.
const char *const queue_names[] = {
    MAIL_QUEUE_MAILDROP, MAIL_QUEUE_INCOMING, MAIL_QUEUE_ACTIVE, MAIL_QUEUE_DEFERRED,
    MAIL_QUEUE_HOLD,     MAIL_QUEUE_CORRUPT,  MAIL_QUEUE_BOUNCE, MAIL_QUEUE_DEFER,
    MAIL_QUEUE_TRACE,    MAIL_QUEUE_FLUSH,    MAIL_QUEUE_SAVED,  "public",
    "private",
};

// Takes over value, which the next call for the same target releases with myfree, so it must be
// heap memory of that family and not a literal.
void replace_str(char **target, char *value) {
    if (*target != nullptr)
        myfree(*target);
    *target = value;
}

} // namespace

// The paths are built from top_, so it must be declared before them in the class; the old working
// directory is noted before the chdir below.
temp_queue_tree::temp_queue_tree(const std::string &main_cf)
    : config_dir_(top_.file("config")), queue_dir_(top_.file("queue")),
      saved_cwd_(std::filesystem::current_path().string()) {
    std::filesystem::create_directory(config_dir_);
    std::filesystem::create_directory(queue_dir_);
    for (const char *name : queue_names)
        std::filesystem::create_directory(queue_dir_ + "/" + name);
    if (chdir(queue_dir_.c_str()) < 0)
        abort();
    reload(main_cf);
}

// Runs before the members, top_ among them, are destroyed, so the process has left the queue
// directory by then.
temp_queue_tree::~temp_queue_tree() {
    (void)chdir(saved_cwd_.c_str());
}

void temp_queue_tree::reload(const std::string &main_cf) {
    write_settled_file(config_dir_ + "/main.cf",
                       "queue_directory = " + queue_dir_ + "\n" + main_cf);
    // The file and the environment variable must be in place before mail_conf_suck, and the
    // lookups below must follow it.
    setenv(CONF_ENV_PATH, config_dir_.c_str(), 1);
    mail_conf_flush();
    mail_conf_suck();

    replace_str(&var_queue_dir, get_mail_conf_str(VAR_QUEUE_DIR, DEF_QUEUE_DIR, 1, 0));
    replace_str(&var_hash_queue_names,
                get_mail_conf_str(VAR_HASH_QUEUE_NAMES, DEF_HASH_QUEUE_NAMES, 0, 0));
    replace_str(&var_export_environ,
                get_mail_conf_str(VAR_EXPORT_ENVIRON, DEF_EXPORT_ENVIRON, 0, 0));
    replace_str(&var_cleanup_service,
                get_mail_conf_str(VAR_CLEANUP_SERVICE, DEF_CLEANUP_SERVICE, 1, 0));
    replace_str(&var_pickup_service,
                get_mail_conf_str(VAR_PICKUP_SERVICE, DEF_PICKUP_SERVICE, 1, 0));
    replace_str(&var_queue_service, get_mail_conf_str(VAR_QUEUE_SERVICE, DEF_QUEUE_SERVICE, 1, 0));
    var_hash_queue_depth = get_mail_conf_int(VAR_HASH_QUEUE_DEPTH, DEF_HASH_QUEUE_DEPTH, 1, 0);
    var_dont_remove = get_mail_conf_int(VAR_DONT_REMOVE, DEF_DONT_REMOVE, 0, 0);
    var_fork_tries = get_mail_conf_int(VAR_FORK_TRIES, DEF_FORK_TRIES, 1, 0);
    var_long_queue_ids = get_mail_conf_bool(VAR_LONG_QUEUE_IDS, DEF_LONG_QUEUE_IDS);
    var_ipc_timeout = get_mail_conf_time(VAR_IPC_TIMEOUT, DEF_IPC_TIMEOUT, 1, 0);
    var_trigger_timeout = get_mail_conf_time(VAR_TRIGGER_TIMEOUT, DEF_TRIGGER_TIMEOUT, 1, 0);
    var_fork_delay = get_mail_conf_time(VAR_FORK_DELAY, DEF_FORK_DELAY, 1, 0);
    // The running process counts as the mail owner: these ids come from its effective ids, not
    // from main.cf.
    var_owner_uid = geteuid();
    var_owner_gid = getegid();
}

std::string temp_queue_tree::path(const std::string &relative) const {
    return queue_dir_ + "/" + relative;
}
