// logput - writes text to the mail log: the words of the command line as
// one record, or else each line of standard input as a record of its own.
#include "cmd_setup.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "msg.h"
#include "msg_syslog.h"
#include "msg_vstream.h"
#include "mymalloc.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

namespace {

struct LEVEL_NAME {
    std::string_view name;
    int level;
};

constexpr LEVEL_NAME level_names[] = {
    {"info", MSG_INFO}, {"warn", MSG_WARN},   {"warning", MSG_WARN}, {"error", MSG_ERROR},
    {"err", MSG_ERROR}, {"fatal", MSG_FATAL}, {"crit", MSG_FATAL},   {"panic", MSG_PANIC},
};

int level_by_name(const char *name) {
    for (const LEVEL_NAME &entry : level_names)
        if (entry.name.size() == strlen(name) &&
            strncasecmp(entry.name.data(), name, entry.name.size()) == 0)
            return entry.level;
    msg_fatal("bad severity: \"%s\"", name);
}

[[noreturn]] void usage(const char *myname) {
    msg_fatal("usage: %s [-c config_dir] [-i] [-p priority] [-t tag] [-v] [text]", myname);
}

// Logging under a new tag, on the channels that start-up opened.
void reopen_logging(const char *tag) {
    static char *current;

    if (current != nullptr)
        myfree(current);
    current = mystrdup(tag);
    msg_syslog_init(current, LOG_PID, LOG_MAIL);
    if (isatty(STDERR_FILENO))
        msg_vstream_init(current, VSTREAM_ERR);
}

} // namespace

int main(int argc, char **argv) {
    const char *myname =
        cmd_setup_start(argv[0], CMD_SETUP_LOG_SYSLOG | CMD_SETUP_LOG_STDERR_IF_TTY, 1);

    int level = MSG_INFO;
    const char *tag = nullptr;
    int ch;
    while ((ch = getopt(argc, argv, "c:ip:t:v")) > 0) {
        switch (ch) {
        case 'c':
            cmd_setup_config_dir(optarg, 1);
            break;
        case 'i':
            // The process id is part of every record anyway.
            break;
        case 'p':
            level = level_by_name(optarg);
            break;
        case 't':
            tag = optarg;
            break;
        case 'v':
            msg_verbose++;
            break;
        default:
            usage(myname);
        }
    }
    // A changed syslog_name reopens the log under its new name here.
    cmd_setup_read_config();
    if (tag != nullptr)
        reopen_logging(tag);

    if (optind < argc) {
        std::string text = argv[optind];
        for (int i = optind + 1; i < argc; i++)
            text.append(" ").append(argv[i]);
        msg_text(level, text.c_str());
    } else {
        VSTRING *line = vstring_alloc(100);
        while (vstring_get_nonl(line, VSTREAM_IN) != VSTREAM_EOF)
            msg_text(level, vstring_str(line));
        vstring_free(line);
    }
    return 0;
}
