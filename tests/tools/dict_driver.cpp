// dict_driver - opens one lookup table and answers requests from standard
// input, one per line, for the system tests:
//
//     get key          -> "key=value", "key: not found" or "key: error"
//     getq quoted      -> the same for the key that hex_unquote() makes of
//                         quoted (blanks, control bytes), shown as quoted
//     put key value    -> "key: success", "key: failed" or "key: error"
//     del key          -> the same three words
//     first | next     -> "key=value", "end" or "error"
//
// usage: dict_driver [-c] [-s] [-w] [-v] [-f flags] [-p usec] type:name
//   -c  read main.cf from MAIL_CONFIG and work in the queue directory, as
//       a mail program does (so that proxy tables reach the services)
//   -s  service mode: a table that cannot be opened becomes a surrogate
//   -w  open read-write (and create) instead of read-only
//   -f  table flags as words, e.g. warn_dup,fold_fix
//   -p  pause between the attempts of a tcp table lookup
// The mail layer's table types (proxy, memcache) are registered, as in
// every program; the loadable types (dbm, nis, nisplus, pcre) are linked
// in, so that no module directory is needed. Logging goes to standard error. SIGPIPE is ignored, as
// in services.
#include "dict.h"
#include "dict_dbm.h"
#include "dict_nis.h"
#include "dict_nisplus.h"
#include "dict_pcre.h"
#include "dict_tcp_private.h"
#include "hex_quote.h"
#include "mail_conf.h"
#include "mail_dict.h"
#include "mail_params.h"
#include "msg.h"
#include "msg_vstream.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const char *outcome(DICT *dict, int status) {
    if (status == DICT_STAT_SUCCESS)
        return "success";
    return dict->error ? "error" : "failed";
}

void sequence(DICT *dict, int function) {
    const char *key;
    const char *value;
    int status = dict->sequence(dict, function, &key, &value);

    if (status == DICT_STAT_SUCCESS)
        vstream_printf("%s=%s\n", key, value);
    else
        vstream_printf("%s\n", dict->error ? "error" : "end");
}

void get(DICT *dict, const char *label, const char *key) {
    if (const char *value = dict->lookup(dict, key))
        vstream_printf("%s=%s\n", label, value);
    else
        vstream_printf("%s: %s\n", label, dict->error ? "error" : "not found");
}

void serve(DICT *dict, char *line, VSTRING *unquoted) {
    char *cp = line;
    const char *cmd = mystrtok(&cp, " \t");
    const char *key = mystrtok(&cp, " \t");

    if (cmd == nullptr)
        return;
    if (strcmp(cmd, "get") == 0 && key) {
        get(dict, key, key);
    } else if (strcmp(cmd, "getq") == 0 && key && hex_unquote(unquoted, key)) {
        get(dict, key, vstring_str(unquoted));
    } else if (strcmp(cmd, "put") == 0 && key) {
        while (*cp == ' ' || *cp == '\t')
            cp++;
        vstream_printf("%s: %s\n", key, outcome(dict, dict->update(dict, key, cp)));
    } else if (strcmp(cmd, "del") == 0 && key) {
        vstream_printf("%s: %s\n", key, outcome(dict, dict->del(dict, key)));
    } else if (strcmp(cmd, "first") == 0) {
        sequence(dict, DICT_SEQ_FUN_FIRST);
    } else if (strcmp(cmd, "next") == 0) {
        sequence(dict, DICT_SEQ_FUN_NEXT);
    } else {
        vstream_printf("bad request: %s\n", line);
    }
    vstream_fflush(VSTREAM_OUT);
}

} // namespace

int main(int argc, char **argv) {
    int open_flags = O_RDONLY;
    int dict_flags = DICT_FLAG_NONE;
    int ch;

    msg_vstream_init("dict_driver", VSTREAM_ERR);
    signal(SIGPIPE, SIG_IGN);
    bool mail_setup = false;
    while ((ch = getopt(argc, argv, "cf:p:svw")) > 0) {
        switch (ch) {
        case 'c':
            mail_setup = true;
            break;
        case 'f':
            dict_flags |= name_mask_delim_opt("dictionary flags", dict_mask, optarg,
                                              NAME_MASK_DEFAULT_DELIM, NAME_MASK_FATAL);
            break;
        case 'p':
            dict_tcp_retry_pause_usec = static_cast<unsigned>(atoi(optarg));
            break;
        case 's':
            dict_allow_surrogate = 1;
            break;
        case 'v':
            msg_verbose++;
            break;
        case 'w':
            open_flags = O_RDWR | O_CREAT;
            break;
        default:
            msg_fatal("usage: %s [-c] [-s] [-w] [-v] [-f flags] [-p usec] type:name", argv[0]);
        }
    }
    if (optind + 1 != argc)
        msg_fatal("usage: %s [-c] [-s] [-w] [-v] [-f flags] [-p usec] type:name", argv[0]);

    if (mail_setup) {
        mail_conf_read();
        if (chdir(var_queue_dir) < 0)
            msg_fatal("chdir %s: %m", var_queue_dir);
    }
    mail_dict_init();
    dict_open_register(DICT_TYPE_DBM, dict_dbm_open);
    dict_open_register(DICT_TYPE_NIS, dict_nis_open);
    dict_open_register(DICT_TYPE_NISPLUS, dict_nisplus_open);
    dict_open_register(DICT_TYPE_PCRE, dict_pcre_open);
    DICT *dict = dict_open(argv[optind], open_flags, dict_flags);
    VSTRING *line = vstring_alloc(100);
    VSTRING *unquoted = vstring_alloc(100);
    while (vstring_get_nonl(line, VSTREAM_IN) != VSTREAM_EOF)
        serve(dict, vstring_str(line), unquoted);
    vstring_free(unquoted);
    vstring_free(line);
    dict->close(dict);
    return 0;
}
