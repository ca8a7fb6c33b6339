// pipe_attr.cpp - the pipe agent's service attributes (the master.cf words
// after the program name) and parameters.
#include "escape.h"
#include "mail_addr.h"
#include "mail_conf.h"
#include "mail_copy.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "off_cvt.h"
#include "pipe.h"

#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <strings.h>

// Turns the words of a service entry into a PIPE_ATTR: defaults first, then one name=value word at
// a time until argv= takes all the rest as the command. Only after that are the required
// attributes and the final user and group ids checked, and a configuration error ends the process.
// The per-service time limit falls back to this variable, so it must be filled before
// get_service_params() runs.
int var_command_maxtime;

namespace {

struct flag_letter {
    char letter;
    int bit;
};

constexpr flag_letter flag_letters[] = {
    {.letter = '.', .bit = MAIL_COPY_DOT_STUFF},
    {.letter = '>', .bit = MAIL_COPY_ESCAPE_FROM},
    {.letter = 'B', .bit = MAIL_COPY_END_BLANK},
    {.letter = 'D', .bit = MAIL_COPY_ADD_DELIVERED},
    {.letter = 'F', .bit = MAIL_COPY_FROM_LINE},
    {.letter = 'O', .bit = MAIL_COPY_ADD_ORIG_RCPT},
    {.letter = 'R', .bit = MAIL_COPY_ADD_RETURN_PATH},
    {.letter = 'X', .bit = PIPE_OPT_FINAL_DELIVERY},
    {.letter = 'h', .bit = PIPE_OPT_FOLD_HOST},
    {.letter = 'q', .bit = PIPE_OPT_QUOTE_LOCAL},
    {.letter = 'u', .bit = PIPE_OPT_FOLD_USER},
};

// The value after "name=" when word starts with it (any case), else null.
const char *attr_value(const char *word, const char *name) {
    // The result points into word and is not a copy. An empty value, as in "user=", gives an empty
    // string rather than null, so callers can tell it from a word that does not match.
    size_t len = strlen(name);
    return strncasecmp(word, name, len) == 0 ? word + len : nullptr;
}

void set_user(PIPE_ATTR *attr, const char *value) {
    static const char myname[] = "get_service_attr";
    std::string user(value);
    std::string group;
    if (size_t colon = user.find(':'); colon != std::string::npos) {
        group = user.substr(colon + 1);
        user.resize(colon);
    }
    struct passwd *pwd = getpwnam(user.c_str());
    if (pwd == nullptr)
        msg_fatal("%s: unknown username: %s", myname, user.c_str());
    attr->uid = pwd->pw_uid;
    attr->gid = pwd->pw_gid;
    if (!group.empty()) {
        struct group *grp = getgrnam(group.c_str());
        if (grp == nullptr)
            msg_fatal("%s: unknown group: %s", myname, group.c_str());
        attr->gid = grp->gr_gid;
    }
}

// The command must never run with rights that could change the mail
// system itself.
void check_rights(const PIPE_ATTR *attr) {
    if (attr->uid == 0)
        msg_fatal("user= command-line attribute specifies root privileges");
    if (attr->uid == var_owner_uid)
        msg_fatal("user= command-line attribute specifies mail system owner %s", var_mail_owner);
    // The group needs its own tests, because an ordinary user can be paired with a privileged
    // group through "user:group".
    if (attr->gid == 0)
        msg_fatal("user= command-line attribute specifies privileged group id 0");
    if (attr->gid == var_owner_gid)
        msg_fatal("user= command-line attribute specifies mail system owner %s group id %ld",
                  var_mail_owner, (long)attr->gid);
    if (attr->gid == var_sgid_gid)
        msg_fatal("user= command-line attribute specifies mail system %s group id %ld",
                  var_sgid_group, (long)attr->gid);
}

} // namespace

// An empty string gives 0. Letters are matched by exact case, unlike attribute names, and their
// order or repetition does not change the result.
int pipe_flag_bits(const char *letters) {
    int bits = 0;
    for (const char *cp = letters; *cp; cp++) {
        const flag_letter *found = nullptr;
        for (const flag_letter &fl : flag_letters)
            if (fl.letter == *cp)
                found = &fl;
        if (found != nullptr)
            bits |= found->bit;
        else
            msg_warn("unknown flag: %c (ignored)", *cp);
    }
    return bits;
}

// Since argv= swallows everything behind it, the other attributes must come earlier: in
// "argv=/bin/x user=www" the last word is a command argument, and the missing user= is then fatal.
void get_service_attr(PIPE_ATTR *attr, char **argv) {
    static const char myname[] = "get_service_attr";
    // Kept apart from attr->uid, whose initial 0 is also a real user id.
    bool have_user = false;

    attr->command = nullptr;
    attr->uid = 0;
    attr->gid = 0;
    attr->flags = 0;
    attr->exec_dir = nullptr;
    attr->chroot_dir = nullptr;
    attr->eol = vstring_alloc(1);
    vstring_strcpy(attr->eol, "\n");
    // A heap copy even for the default, so that a later null_sender= can free the old value
    // without knowing where it came from.
    attr->null_sender = mystrdup(MAIL_ADDR_MAIL_DAEMON);
    attr->size_limit = 0;

    for (; *argv != nullptr; argv++) {
        const char *word = *argv;
        const char *value;
        if ((value = attr_value(word, "flags=")) != nullptr) {
            // Bits are added, so "flags=R flags=F" equals "flags=RF".
            attr->flags |= pipe_flag_bits(value);
        } else if ((value = attr_value(word, "user=")) != nullptr) {
            set_user(attr, value);
            have_user = true;
        } else if ((value = attr_value(word, "directory=")) != nullptr) {
            attr->exec_dir = mystrdup(value);
        } else if ((value = attr_value(word, "chroot=")) != nullptr) {
            attr->chroot_dir = mystrdup(value);
        } else if ((value = attr_value(word, "eol=")) != nullptr) {
            unescape(attr->eol, value);
        } else if ((value = attr_value(word, "null_sender=")) != nullptr) {
            myfree(attr->null_sender);
            attr->null_sender = mystrdup(value);
        } else if ((value = attr_value(word, "size=")) != nullptr) {
            // An empty value is refused before conversion, and a negative result counts as
            // failure. "size=0" passes and means no limit.
            if (*value == 0 || (attr->size_limit = off_cvt_string(value)) < 0)
                msg_fatal("%s: bad size= value: %s", myname, value);
        } else if ((value = attr_value(word, "argv=")) != nullptr) {
            attr->command = argv_alloc(10);
            argv_add(attr->command, value, nullptr);
            // Moves the outer loop's own pointer up to the final null. The break below is
            // therefore needed: another step of the outer loop would read past the end of the
            // vector.
            for (argv++; *argv != nullptr; argv++)
                argv_add(attr->command, *argv, nullptr);
            argv_terminate(attr->command);
            break;
        } else {
            msg_fatal("unknown attribute name: %s", word);
        }
    }
    if (!have_user)
        msg_fatal("missing user= command-line attribute");
    // The null test must come first. Once argv= was seen, the vector holds at least one word,
    // which is empty for a bare "argv=".
    if (attr->command == nullptr || *attr->command->argv[0] == 0)
        msg_fatal("missing argv= command-line attribute");
    // Runs last so that it judges the ids that remain after all words were read, including a
    // repeated user=.
    check_rights(attr);
}

// For a service named mypipe this reads mypipe_time_limit, in seconds when no unit is given, with
// a minimum of 1.
void get_service_params(PIPE_PARAMS *params, const char *service) {
    params->time_limit =
        get_mail_conf_time2(service, "_time_limit", var_command_maxtime, 's', 1, 0);
}
