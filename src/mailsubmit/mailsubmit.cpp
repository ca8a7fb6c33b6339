// mailsubmit - the command that local users and programs run to post
// mail, with the single-letter options of the classic mailer interface;
// also "mailq" (list the queue) and "newaliases" (rebuild the aliases).
// The deliver mode hands a record stream to dropq; the other modes
// replace this process by the program that does the work.
#include "mailsubmit.h"

#include "argv.h"
#include "cmd_setup.h"
#include "debug_process.h"
#include "dsn_mask.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_run.h"
#include "mailsubmit_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "name_code.h"
#include "set_ugid.h"
#include "stringops.h"
#include "sys_exits.h"
#include "user_acl.h"
#include "verp_sender.h"

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unistd.h>

namespace {

// Operation modes.
enum class msub_mode {
    deliver,
    rebuild_aliases,
    list_queue,
    start_system,
    stand_alone,
    flush_queue,
    ignore
};

// "+": stop at the first argument that is not an option, as POSIX does.
constexpr char option_string[] = "+A:B:C:F:GIL:N:O:R:UV:X:b:ce:f:h:imno:p:r:q:tvx";

// A -V value of exactly 100 characters is still accepted.
constexpr int envid_max_len = 100;

// The -1 of the last entry is the answer for an unknown name; main turns it into a usage error.
const NAME_CODE crlf_modes[] = {
    {.name = "always", .code = MSUB_CRLF_STRIP},
    {.name = "strict", .code = MSUB_CRLF_UNDECIDED},
    {.name = "never", .code = MSUB_CRLF_KEEP},
    {.name = nullptr, .code = -1},
};

[[noreturn]] void usage_error(const char *text) {
    msg_fatal_status(EX_USAGE, "%s", text);
}

// The argument vector of a mode's program: name, its options, one "-v"
// per verbosity level, then its operands.
ARGV *mode_command(const char *program, std::initializer_list<const char *> options) {
    ARGV *argv = argv_alloc(4);
    argv_add(argv, program, (char *)nullptr);
    for (const char *opt : options)
        argv_add(argv, opt, (char *)nullptr);
    // Operands are appended by the caller after this returns, so they follow the verbosity
    // options: daemon mode with one -v gives "vantrel -v start".
    for (int n = 0; n < msg_verbose; n++)
        argv_add(argv, "-v", (char *)nullptr);
    return argv;
}

void require_no_recipient(int argc, const char *what) {
    // parse_options leaves optind at the first word that is not an option, so whatever lies
    // between it and argc would be a recipient.
    if (optind < argc)
        msg_fatal_status(EX_USAGE, "%s requires no recipient", what);
}

// -C: the directory of a main.cf path, else the path itself.
void use_config_path(const char *path) {
    const char *slash = strrchr(path, '/');
    const char *last = slash ? slash + 1 : path;
    if (strcmp(last, "main.cf") == 0) {
        // "/etc/x/main.cf" gives "/etc/x", "/main.cf" gives "/", and a bare "main.cf" gives an
        // empty string that becomes "." in the call below.
        std::string dir = slash == path ? "/" : std::string(path, slash ? slash - path : 0);
        cmd_setup_config_dir(dir.empty() ? "." : dir.c_str(), EX_UNAVAILABLE);
    } else {
        cmd_setup_config_dir(path, EX_UNAVAILABLE);
    }
}

// Only -C, before main.cf is read; "-q" alone would take the next word.
void scan_config_option(int argc, char **argv) {
    // parse_options walks the same words again, so optind has to be put back at the end.
    int saved_optind = optind;
    int ch;

    while (optind < argc && argv[optind] != nullptr) {
        // In "-q -C dir" getopt would otherwise take "-C" as the value of -q, and the directory
        // would be missed.
        if (strcmp(argv[optind], "-q") == 0) {
            optind++;
            continue;
        }
        // A bad option comes back as '?', which is positive, so this pass goes on; apply_option
        // rejects it in the second pass.
        if ((ch = getopt(argc, argv, option_string)) <= 0)
            break;
        if (ch == 'C')
            use_config_path(optarg);
    }
    optind = saved_optind;
}

void refuse_setuid_root(void) {
    // Effective root with another real user means set-uid; a command run by root itself passes
    // unchanged. After the warnings the process takes on the real user and group and carries on.
    if (geteuid() == 0 && getuid() != 0) {
        msg_warn("the Vantrel mailsubmit command has set-uid root file permissions");
        msg_warn("or the command is run from a set-uid root process");
        msg_warn("the Vantrel mailsubmit command must be installed without set-uid root file "
                 "permissions");
        set_ugid(getuid(), getgid());
    }
}

// The name only picks the starting mode, which options can change later. "/usr/bin/mailq" is
// compared as "mailq"; a path that ends in a slash is compared whole.
msub_mode mode_of_name(const char *argv0) {
    const char *slash = strrchr(argv0, '/');
    const char *name = slash && slash[1] ? slash + 1 : argv0;
    if (strcmp(name, "mailq") == 0)
        return msub_mode::list_queue;
    if (strcmp(name, "newaliases") == 0)
        return msub_mode::rebuild_aliases;
    if (strcmp(name, "ingressd") == 0)
        return msub_mode::start_system;
    return msub_mode::deliver;
}

// An empty string passes. The cast keeps bytes above 127 from turning negative, which isprint does
// not accept.
bool is_printable_text(const char *text) {
    for (; *text; text++)
        if (!isprint((unsigned char)*text))
            return false;
    return true;
}

// What parse_options collects and dispatch acts on. main starts it zeroed, so a null pointer means
// that the option was not given. The strings are borrowed, not copied: they point into argv, at
// configuration values or at literals.
struct options {
    msub_mode mode;
    MSUB_REQUEST req;
    const char *site;     // -qR
    const char *queue_id; // -qI
    bool queue_interval;  // -qN...
};

// Daemon mode wins in either order: a -q after -bd is dropped here, and b_option overrides a -q
// that came before.
void flush_queue_option(options &opt) {
    if (opt.mode == msub_mode::start_system)
        msg_warn("ignoring -q option in daemon mode");
    else
        opt.mode = msub_mode::flush_queue;
}

void queue_option(options &opt, const char *arg) {
    if (isdigit((unsigned char)*arg)) {
        // The interval itself is not kept: "-q30m" sets just this flag, which makes main exit
        // unless daemon mode is on.
        opt.queue_interval = true;
    } else if (*arg == 'R') {
        if (arg[1] == 0)
            usage_error("specify: -qRsitename");
        opt.site = arg + 1;
    } else if (*arg == 'I') {
        if (arg[1] == 0)
            usage_error("specify: -qIqueueid");
        opt.queue_id = arg + 1;
    } else {
        msg_fatal_status(EX_USAGE, "-q%c is not implemented", *arg);
    }
}

// A later mode letter replaces an earlier one. The v form leaves the mode alone and sets a flag
// that makes enqueue send a probe instead of standard input.
void b_option(options &opt, const char *arg) {
    switch (*arg) {
    case 'd':
        if (opt.mode == msub_mode::flush_queue)
            msg_warn("ignoring -q option in daemon mode");
        opt.mode = msub_mode::start_system;
        break;
    case 'h':
    case 'H':
        opt.mode = msub_mode::ignore;
        break;
    case 'i':
        opt.mode = msub_mode::rebuild_aliases;
        break;
    case 'm':
        opt.mode = msub_mode::deliver;
        break;
    case 'p':
        opt.mode = msub_mode::list_queue;
        break;
    case 's':
        opt.mode = msub_mode::stand_alone;
        break;
    case 'v':
        opt.req.flags |= MSUB_FLAG_VERIFY;
        break;
    default:
        msg_fatal_status(EX_USAGE, "unsupported: -%c%c", 'b', *arg);
    }
}

void o_option(options &opt, const char *arg) {
    switch (*arg) {
    case 'i':
        opt.req.flags &= ~MSUB_FLAG_DOT_ENDS_INPUT;
        break;
    case 'A':
        if (arg[1] == 0)
            usage_error("-oA requires pathname");
        // The variable owns its string, so the old one is freed and a copy takes its place. The
        // configuration entry is set too, so that lookups by name agree with the variable.
        myfree(var_alias_db_map);
        var_alias_db_map = mystrdup(arg + 1);
        set_mail_conf_str(VAR_ALIAS_DB_MAP, var_alias_db_map);
        break;
    case '7':
    case '8':
    case 'm':
        break;
    default:
        if (msg_verbose)
            msg_info("-%c%c option ignored", 'o', *arg);
    }
}

// "-XV+=" arrives as "V+=" and stores "+=". A bare "-XV" is handled in parse_options before getopt
// sees it, so the case without delimiters is met here when V is a separate word, as in "-X V".
void x_option(options &opt, const char *arg) {
    if (*arg != 'V')
        msg_fatal_status(EX_USAGE, "unsupported: -%c%c", 'X', *arg);
    if (arg[1] == 0) {
        opt.req.verp_delims = var_verp_delims;
    } else {
        if (verp_delims_verify(arg + 1) != nullptr)
            msg_fatal_status(EX_USAGE, "-V requires two characters from %s", var_verp_filter);
        opt.req.verp_delims = arg + 1;
    }
}

void apply_option(options &opt, int ch, char *arg, const char *progname) {
    switch (ch) {
    case 'B':
        if (strcmp(arg, "8BITMIME") == 0)
            opt.req.encoding = "8bit";
        else if (strcmp(arg, "7BIT") == 0)
            opt.req.encoding = "7bit";
        else
            usage_error("-B option needs 8BITMIME or 7BIT");
        break;
    case 'C':
        break; // taken before main.cf was read
    case 'F':
        opt.req.full_name = arg;
        break;
    case 'G':
        opt.req.rewrite_context = "remote";
        break;
    case 'I':
        opt.mode = msub_mode::rebuild_aliases;
        break;
    case 'N':
        // A rejected value leaves 0, the same as no -N at all, even if an earlier -N was valid.
        if ((opt.req.dsn_notify = dsn_notify_mask(arg)) == 0)
            msg_warn("bad -N option value -- ignored");
        break;
    case 'V':
        // A bad value costs a warning, not the mail, and an earlier valid one stays in force.
        if (strlen(arg) > envid_max_len)
            msg_warn("too long -V option value -- ignored");
        else if (!is_printable_text(arg))
            msg_warn("bad syntax in -V option value -- ignored");
        else
            opt.req.dsn_envid = arg;
        break;
    case 'X':
        x_option(opt, arg);
        break;
    case 'b':
        b_option(opt, arg);
        break;
    case 'f':
    case 'r':
        // Both letters set the same field, so the last one given counts. The text is stored as
        // typed; enqueue parses it.
        opt.req.sender = arg;
        break;
    case 'i':
        opt.req.flags &= ~MSUB_FLAG_DOT_ENDS_INPUT;
        break;
    case 'n':
        msg_fatal_status(EX_USAGE, "-%c option not supported", ch);
    case 'o':
        o_option(opt, arg);
        break;
    case 'q':
        queue_option(opt, arg);
        break;
    case 't':
        opt.req.flags |= MSUB_FLAG_EXTRACT;
        break;
    case 'v':
        msg_verbose++;
        break;
    case 'R':
    case 'A':
    case 'L':
    case 'O':
    case 'e':
    case 'h':
    case 'p':
    case 'U':
    case 'c':
    case 'm':
    case 'x':
        if (msg_verbose)
            msg_info("-%c option ignored", ch);
        break;
    default:
        msg_fatal_status(EX_USAGE, "usage: %s [options]", progname);
    }
}

// The option loop, with the rewrites of the deprecated -V forms.
void parse_options(int argc, char **argv, options &opt, const char *progname) {
    // Static storage, because argv still points at it after this function returns.
    static char verp_option[] = "-XV";
    int ch;

    while (optind < argc && argv[optind] != nullptr) {
        char *word = argv[optind];
        if (strcmp(word, "-q") == 0) {
            flush_queue_option(opt);
            optind++;
            continue;
        }
        if (strcmp(word, "-V") == 0 && optind + 1 < argc && strlen(argv[optind + 1]) == 2) {
            msg_warn("option -V is deprecated with Vantrel 2.3; specify -XV instead");
            argv[optind] = word = verp_option;
        } else if (strncmp(word, "-V", 2) == 0 && strlen(word) == 4) {
            // "-V+=" has four characters and becomes "-XV+=", which getopt then splits so that
            // x_option receives "V+=". Words of another length stay as they are and reach getopt
            // as envelope IDs.
            msg_warn("option %s is deprecated with Vantrel 2.3; specify -X%s instead", word,
                     word + 1);
            char *rewritten = concatenate("-X", word + 1, (char *)nullptr);
            // The new string is not freed, because verp_delims may go on pointing into it.
            argv[optind] = word = rewritten;
        }
        if (strcmp(word, "-XV") == 0) {
            opt.req.verp_delims = var_verp_delims;
            optind++;
            continue;
        }
        // The leading "+" in option_string makes getopt stop at the first operand, so optind then
        // marks where the recipients begin.
        if ((ch = getopt(argc, argv, option_string)) <= 0)
            break;
        apply_option(opt, ch, optarg, progname);
    }
}

// This has to wait until the whole command line is read, because modes and flags may come in any
// order.
void check_option_combinations(const options &opt) {
    if ((opt.req.flags & MSUB_FLAG_EXTRACT) && opt.mode != msub_mode::deliver)
        usage_error("-t can be used only in delivery mode");
    if (opt.site && opt.mode != msub_mode::deliver)
        usage_error("-qR can be used only in delivery mode");
    if (opt.queue_id && opt.mode != msub_mode::deliver)
        usage_error("-qI can be used only in delivery mode");
    if (opt.req.flags & MSUB_FLAG_VERIFY) {
        if (opt.req.flags & MSUB_FLAG_EXTRACT)
            usage_error("-t option cannot be used with -bv");
        if (opt.req.dsn_notify)
            usage_error("-N option cannot be used with -bv");
        // Just a count of one is refused, as that is the value main would turn into a delivery
        // report.
        if (msg_verbose == 1)
            usage_error("-v option cannot be used with -bv");
    }
}

[[noreturn]] void run_command(const char *dir, ARGV *argv) {
    argv_terminate(argv);
    mail_run_replace(dir, argv->argv);
}

// Each case ends in a call that does not return, which is why none needs a break: run_command
// replaces the process and the others exit.
[[noreturn]] void dispatch(options &opt, int argc, char **argv) {
    switch (opt.mode) {
    case msub_mode::deliver:
        // The site is tested before the queue ID, so with both options given just the site is
        // flushed. "-qRsite" runs "queuectl -s site".
        if (opt.site) {
            require_no_recipient(argc, "flush site");
            run_command(var_command_dir, mode_command("queuectl", {"-s", opt.site}));
        }
        if (opt.queue_id) {
            require_no_recipient(argc, "flush queue_id");
            run_command(var_command_dir, mode_command("queuectl", {"-i", opt.queue_id}));
        }
        // argv ends in a null pointer, so its tail serves as the recipient list without a copy. It
        // is empty when no operand was given.
        opt.req.recipients = argv + optind;
        enqueue(&opt.req);
        exit(0);
    case msub_mode::rebuild_aliases: {
        require_no_recipient(argc, "alias initialization mode");
        // An empty parameter means that there is no table to build, which counts as success.
        if (*var_alias_db_map == 0)
            exit(0);
        ARGV *cmd = mode_command("aliasgen", {});
        // "hash:/a, hash:/b" splits at the comma and the blank into two operands, one for each
        // table.
        ARGV *tables = argv_split(var_alias_db_map, ", \t\r\n");
        for (int n = 0; n < tables->argc; n++)
            argv_add(cmd, tables->argv[n], (char *)nullptr);
        run_command(var_command_dir, cmd);
    }
    case msub_mode::list_queue:
        require_no_recipient(argc, "display queue mode");
        run_command(var_command_dir, mode_command("queuectl", {"-p"}));
    case msub_mode::flush_queue:
        require_no_recipient(argc, "flush queue mode");
        run_command(var_command_dir, mode_command("queuectl", {"-f"}));
    case msub_mode::start_system: {
        require_no_recipient(argc, "daemon mode");
        ARGV *cmd = mode_command("vantrel", {});
        argv_add(cmd, "start", (char *)nullptr);
        argv_terminate(cmd);
        // The start command runs as a child, so run_command is not used and the vector is
        // terminated here. A negative result becomes exit status 1.
        exit(mail_run_background(var_command_dir, cmd->argv) < 0 ? 1 : 0);
    }
    case msub_mode::stand_alone: {
        require_no_recipient(argc, "stand-alone mode");
        // This path does not pass through enqueue, so it makes the same check of the real user
        // against the submit list itself.
        uid_t uid = getuid();
        if (const char *who = check_user_acl_byuid(var_submit_acl, uid))
            msg_fatal_status(EX_NOPERM, "User %s(%ld) is not allowed to submit mail", who,
                             (long)uid);
        run_command(var_daemon_dir, mode_command("ingressd", {"-S"}));
    }
    case msub_mode::ignore:
        exit(0);
    }
    msg_panic("unknown operation mode: %d", (int)opt.mode);
}

} // namespace

// Sets up logging, looks for -C, reads the configuration, and just then parses the options in
// full, since some of them use or replace configured values. Combinations are checked next, and
// dispatch ends the process.
int main(int argc, char **argv) {
    cmd_setup_stdio(CMD_SETUP_CLOSE_OTHERS, EX_OSERR);
    CMD_SETUP_ENV env = cmd_setup_env();
    const char *progname = cmd_setup_logging(argv[0], CMD_SETUP_LOG_BOTH);
    cmd_setup_fatal_status(EX_TEMPFAIL);
    refuse_setuid_root();

    scan_config_option(argc, argv);
    cmd_setup_read_config();
    get_mail_conf_str_table(mailsubmit_str_table);

    if (chdir(var_queue_dir) < 0)
        msg_fatal_status(EX_UNAVAILABLE, "chdir %s: %m", var_queue_dir);
    // With the signal ignored, a dropq that quits early shows up as a failed write, which
    // write_error reports, instead of killing this process without a message.
    signal(SIGPIPE, SIG_IGN);
    if (env.debug)
        debug_process();

    options opt = {};
    opt.mode = mode_of_name(argv[0]);
    opt.req.flags = MSUB_FLAG_DOT_ENDS_INPUT;
    opt.req.rewrite_context = "local";
    parse_options(argc, argv, opt, progname);
    check_option_combinations(opt);

    // A single -v in deliver mode asks for a report, not for logging, so the count returns to 0
    // and dropq gets no -v. With two, the count stays 2 and both are passed on.
    if (msg_verbose == 1 && opt.mode == msub_mode::deliver) {
        opt.req.flags |= MSUB_FLAG_RECORD;
        msg_verbose = 0;
    }
    // Outside daemon mode "-q30m" ends here with success, before any mode is carried out.
    if (opt.queue_interval && opt.mode != msub_mode::start_system)
        exit(0);
    int crlf_mode = name_code(crlf_modes, NAME_CODE_FLAG_NONE, var_fix_line_endings);
    if (crlf_mode < 0)
        msg_fatal_status(EX_USAGE, "bad %s value: %s", "mailsubmit_fix_line_endings",
                         var_fix_line_endings);
    opt.req.crlf_mode = crlf_mode;
    dispatch(opt, argc, argv);
}
