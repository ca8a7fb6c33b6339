// spawn - runs an outside program for every client connection, as a
// configured unprivileged user, with the connection as the program's
// standard input, output and error. It is configured on its master.cf
// command line: "user=name[:group]" and then "argv=command words...".
#include "argv.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_server.h"
#include "msg.h"
#include "scoped.h"
#include "set_eugid.h"
#include "spawn_command.h"
#include "spawn_params.h"
#include "vstream.h"

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>

namespace {

struct SPAWN_ATTR {
    char **argv = nullptr; // points into the service's argument vector
    uid_t uid = 0;
    gid_t gid = 0;
    int time_limit = 0;
};

// The value after name when word starts with it (any case), else null.
char *attr_value(char *word, const char *name) {
    size_t len = strlen(name);
    return strncasecmp(word, name, len) == 0 ? word + len : nullptr;
}

void set_user(SPAWN_ATTR *attr, const char *value) {
    std::string user(value);
    std::string group;
    bool has_group = false;
    if (size_t colon = user.find(':'); colon != std::string::npos) {
        group = user.substr(colon + 1);
        user.resize(colon);
        has_group = true;
    }
    struct passwd *pwd = getpwnam(user.c_str());
    if (pwd == nullptr)
        msg_fatal("unknown user name: %s", user.c_str());
    attr->uid = pwd->pw_uid;
    attr->gid = pwd->pw_gid;
    if (has_group) {
        struct group *grp = getgrnam(group.c_str());
        if (grp == nullptr)
            msg_fatal("unknown group name: %s", group.c_str());
        attr->gid = grp->gr_gid;
    }
}

// The command must never run with rights that could change the mail
// system itself.
void check_rights(const SPAWN_ATTR *attr) {
    if (attr->uid == 0)
        msg_fatal("request to deliver as root");
    if (attr->uid == var_owner_uid)
        msg_fatal("request to deliver as mail system owner");
    if (attr->gid == 0)
        msg_fatal("request to use privileged group id %ld", (long)attr->gid);
    if (attr->gid == var_owner_gid)
        msg_fatal("request to use mail system owner group id %ld", (long)attr->gid);
    if (attr->uid == (uid_t)-1)
        msg_fatal("user must not have user ID -1");
    if (attr->gid == (gid_t)-1)
        msg_fatal("user must not have group ID -1");
}

void get_service_attr(SPAWN_ATTR *attr, char *service, char **argv) {
    bool have_user = false;
    for (; *argv != nullptr; argv++) {
        char *value;
        if ((value = attr_value(*argv, "user=")) != nullptr) {
            set_user(attr, value);
            have_user = true;
        } else if ((value = attr_value(*argv, "argv=")) != nullptr) {
            *argv = value;
            attr->argv = argv;
            break;
        } else {
            msg_fatal("unknown attribute name: %s", *argv);
        }
    }
    if (!have_user)
        msg_fatal("missing user= attribute");
    if (attr->argv == nullptr || **attr->argv == 0)
        msg_fatal("missing argv= attribute");
    check_rights(attr);
    attr->time_limit = get_mail_conf_time2(service, "_time_limit", var_command_maxtime, 's', 1, 0);
}

void spawn_service(VSTREAM *stream, char *service, char **argv) {
    static SPAWN_ATTR attr;
    static bool parsed = false;
    if (!parsed) {
        get_service_attr(&attr, service, argv);
        parsed = true;
    }
    int fd = vstream_fileno(stream);
    argv_ptr export_env(argv_split(var_export_environ, ", \t\r\n"));
    // With the mail owner's effective ids this process could not kill a
    // command of another user at its time limit.
    set_eugid(0, 0);
    int status =
        spawn_command(CA_SPAWN_CMD_ARGV(attr.argv), CA_SPAWN_CMD_STDIN(fd), CA_SPAWN_CMD_STDOUT(fd),
                      CA_SPAWN_CMD_STDERR(fd), CA_SPAWN_CMD_UID(attr.uid),
                      CA_SPAWN_CMD_GID(attr.gid), CA_SPAWN_CMD_EXPORT(export_env->argv),
                      CA_SPAWN_CMD_TIME_LIMIT(attr.time_limit), CA_SPAWN_CMD_END);
    set_eugid(var_owner_uid, var_owner_gid);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        msg_warn("command %s exit status %d", attr.argv[0], WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        msg_warn("command %s killed by signal %d", attr.argv[0], WTERMSIG(status));
}

void drop_privileges(char *, char **) {
    set_eugid(var_owner_uid, var_owner_gid);
}

void pre_accept(char *, char **) {
    mail_server_restart_if_tables_changed();
}

} // namespace

int main(int argc, char **argv) {
    single_server_main(argc, argv, spawn_service, CA_MAIL_SERVER_TIME_TABLE(spawn_time_table),
                       CA_MAIL_SERVER_POST_INIT(drop_privileges),
                       CA_MAIL_SERVER_PRE_ACCEPT(pre_accept), CA_MAIL_SERVER_PRIVILEGED,
                       CA_MAIL_SERVER_END);
}
