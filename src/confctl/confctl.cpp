// confctl - the configuration utility: prints main.cf parameters (in
// effect, defaults, or only what main.cf sets), master.cf in a normalised
// layout, the table types, lock styles and authentication adaptor types of
// this build, the notification templates, and edits main.cf.
#include "confctl.h"

#include "cmd_setup.h"
#include "dict.h"
#include "mail_conf.h"
#include "mail_dict.h"
#include "mail_params.h"
#include "mail_run.h"
#include "mbox_conf.h"
#include "msg.h"
#include "mymalloc.h"
#include "name_mask.h"
#include "stringops.h"
#include "vstream.h"
#include "xsasl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// Starts with just the name flag; main compares against exactly this value to see that no option
// changed the mode.
int cfk_cmd_mode = CFK_SHOW_NAME;
int cfk_param_class = CFK_PARAM_MASK_CLASS;

namespace {

// At most one of these may be given. Folding and name printing are left out because they only
// modify a mode.
constexpr int CFK_EXCLUSIVE_MODES = CFK_SHOW_NONDEF | CFK_SHOW_DEFS | CFK_SHOW_MAPS |
                                    CFK_EDIT_MAIN | CFK_SHOW_LOCKS | CFK_SHOW_SASL_SERV |
                                    CFK_SHOW_SASL_CLNT | CFK_COMMENT_OUT | CFK_SHOW_MASTER;
constexpr int CFK_TEMPLATE_MODES = CFK_DUMP_DSN_TEMPL | CFK_EXP_DSN_TEMPL;

// The entry with the null name ends the table.
constexpr NAME_MASK param_classes[] = {
    {"builtin", CFK_PARAM_FLAG_BUILTIN},
    {"service", CFK_PARAM_FLAG_SERVICE},
    {"user", CFK_PARAM_FLAG_USER},
    {"all", CFK_PARAM_MASK_CLASS},
    {nullptr, 0},
};

[[noreturn]] void usage(const char *progname) {
    msg_fatal("usage: %s [-a (server SASL types)] [-A (client SASL types)] [-b (bounce "
              "templates)] [-c config_dir] [-C param_class] [-d (defaults)] [-e (edit)] [-f "
              "(fold lines)] [-# (comment-out)] [-h (no names)] [-l (lock types)] [-m (map "
              "types)] [-M (master.cf)] [-n (non-defaults)] [-v] [name...]",
              progname);
}

void print_names(ARGV *names) {
    for (ssize_t i = 0; i < names->argc; i++)
        vstream_printf("%s\n", names->argv[i]);
}

// Does not return: the process is replaced by the bounce program, which gets the request as
// command-line options. With no file argument, no bounce_template_file override is passed.
[[noreturn]] void run_templates(int mode, int argc, char **argv) {
    if (argc > 1)
        msg_fatal("options -b and -t require at most one template file");
    ARGV *args = argv_alloc(10);
    argv_add(args, "bounce",
             (mode & CFK_EXP_DSN_TEMPL) ? "-SVnexpand_templates" : "-SVndump_templates",
             (char *)nullptr);
    if (argc == 1) {
        std::string file = std::string("bounce_template_file=") + argv[0];
        argv_add(args, "-o", file.c_str(), (char *)nullptr);
    }
    argv_add(args, "-o", "queue_directory=.", (char *)nullptr);
    argv_terminate(args);
    // The configuration has to be loaded before var_daemon_dir is used to find the program.
    mail_conf_read();
    mail_run_replace(var_daemon_dir, args->argv);
}

// The listing: main.cf raw, the registry, the named or all parameters,
// then the unused-parameter warnings.
void list_parameters(int mode, char **names) {
    // Settles the directory first, as the main.cf path and var_config_dir are used below. With -d
    // main.cf is not loaded here, so user parameters and the warnings about unused settings are
    // skipped as well.
    set_config_dir();
    if (!(mode & CFK_SHOW_DEFS)) {
        // main.cf alone: not what the start-up stored (the process name).
        mail_conf_flush();
        // A result of zero means that the file could not be opened.
        if (dict_load_file_xt(CONFIG_DICT, cfk_main_cf_path()) == 0)
            msg_fatal("open %s: %m", cfk_main_cf_path());
        // The directory in use counts as a main.cf setting.
        dict_update(CONFIG_DICT, VAR_CONFIG_DIR, var_config_dir);
    }
    register_builtin_parameters();
    // Comes before the service parameters are registered, because those follow from the master.cf
    // entries.
    read_master(false);
    register_service_parameters();
    if (!(mode & CFK_SHOW_DEFS))
        register_user_parameters();
    show_parameters(mode, cfk_param_class, names);
    if (!(mode & CFK_SHOW_DEFS)) {
        // The registry must be complete by now, or settings with a known parameter would be
        // reported as unused.
        flag_unused_main_parameters();
        flag_unused_master_parameters();
    }
}

} // namespace

// The options are first gathered as bits in cfk_cmd_mode, then checked for conflicts, and only
// then is one action chosen, so a bad combination fails before any work is done.
int main(int argc, char **argv) {
    cmd_setup_stdio(0, 1);
    const char *progname = cmd_setup_logging(argv[0], CMD_SETUP_LOG_STDERR);
    cmd_setup_fatal_status(1);

    int ch;
    while ((ch = getopt(argc, argv, "aAbc:C:deEf#hlmMntv")) > 0) {
        switch (ch) {
        case 'a':
            cfk_cmd_mode |= CFK_SHOW_SASL_SERV;
            break;
        case 'A':
            cfk_cmd_mode |= CFK_SHOW_SASL_CLNT;
            break;
        case 'b':
        case 't':
            // Either option given twice is refused too, since the test covers both bits.
            if (cfk_cmd_mode & CFK_TEMPLATE_MODES)
                msg_fatal("specify one of -b and -t");
            cfk_cmd_mode |= ch == 'b' ? CFK_EXP_DSN_TEMPL : CFK_DUMP_DSN_TEMPL;
            break;
        case 'c':
            // The directory travels in the environment, where the later configuration code finds
            // it.
            if (setenv(CONF_ENV_PATH, optarg, 1) < 0)
                msg_fatal("out of memory");
            break;
        case 'C':
            // Replaces the mask, so with several -C options the last one counts; a single option
            // can list several classes. Unknown names are fatal.
            cfk_param_class = name_mask_delim_opt("-C option", param_classes, optarg, ", \t\r\n",
                                                  NAME_MASK_FATAL | NAME_MASK_CASELESS);
            break;
        case 'd':
            cfk_cmd_mode |= CFK_SHOW_DEFS;
            break;
        case 'e':
            cfk_cmd_mode |= CFK_EDIT_MAIN;
            break;
        case 'f':
            cfk_cmd_mode |= CFK_FOLD_LINE;
            break;
        case '#':
            cfk_cmd_mode = CFK_COMMENT_OUT;
            break;
        case 'h':
            cfk_cmd_mode &= ~CFK_SHOW_NAME;
            break;
        case 'l':
            cfk_cmd_mode |= CFK_SHOW_LOCKS;
            break;
        case 'm':
            cfk_cmd_mode |= CFK_SHOW_MAPS;
            break;
        case 'M':
            cfk_cmd_mode |= CFK_SHOW_MASTER;
            break;
        case 'n':
            cfk_cmd_mode |= CFK_SHOW_NONDEF;
            break;
        case 'v':
            msg_verbose++;
            break;
        default:
            usage(progname);
        }
    }
    int modes = cfk_cmd_mode & CFK_EXCLUSIVE_MODES;
    // Subtracting one and masking clears the lowest set bit, so anything left means two or more
    // modes: 6 & 5 is 4, but 4 & 3 is 0. A template mode, kept outside this mask, tolerates no
    // other mode beside it.
    if ((modes & (modes - 1)) != 0 || (modes && (cfk_cmd_mode & CFK_TEMPLATE_MODES)))
        msg_fatal("specify one of -a, -A, -b, -d, -e, -#, -l, -m, -M and -n");
    // What remains of argv ends with a null pointer, which is why the listing functions take no
    // count.
    char **names = argv + optind;
    int count = argc - optind;

    if (cfk_cmd_mode & CFK_TEMPLATE_MODES) {
        run_templates(cfk_cmd_mode, count, names);
    } else if (cfk_cmd_mode & CFK_SHOW_MAPS) {
        // The table types must be registered before their names can be listed.
        mail_dict_init();
        ARGV *maps = dict_mapnames();
        print_names(maps);
        argv_free(maps);
    } else if (cfk_cmd_mode & CFK_SHOW_LOCKS) {
        ARGV *locks = mbox_lock_names();
        print_names(locks);
        argv_free(locks);
    } else if (cfk_cmd_mode & CFK_SHOW_MASTER) {
        set_config_dir();
        read_master(true);
        show_master(cfk_cmd_mode, names);
    } else if (cfk_cmd_mode & (CFK_SHOW_SASL_SERV | CFK_SHOW_SASL_CLNT)) {
        // The check above has ruled out that both flags are set.
        ARGV *types =
            (cfk_cmd_mode & CFK_SHOW_SASL_SERV) ? xsasl_server_types() : xsasl_client_types();
        print_names(types);
        argv_free(types);
    } else if (cfk_cmd_mode & (CFK_EDIT_MAIN | CFK_COMMENT_OUT)) {
        edit_parameters(cfk_cmd_mode, count, names);
    } else if (cfk_cmd_mode == CFK_SHOW_NAME && count > 0 && strchr(names[0], '=') != nullptr) {
        // A first argument with '=' implies -e, but only while the mode is untouched: with -f or
        // -h the same argument goes to the listing. Options such as -c and -v do not change the
        // mode.
        edit_parameters(cfk_cmd_mode | CFK_EDIT_MAIN, count, names);
    } else {
        list_parameters(cfk_cmd_mode, names);
    }
    // Output still in the stream's buffer has to be written before the process ends.
    vstream_fflush(VSTREAM_OUT);
    exit(0);
}
