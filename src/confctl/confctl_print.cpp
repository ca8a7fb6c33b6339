// confctl_print.cpp - the parameter listing and its line printer.
#include "confctl.h"
#include "dict.h"
#include "mail_conf.h"
#include "mail_dirs.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "safe.h"
#include "stringops.h"
#include "vstream.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Folding compares with this limit inclusively: a word that would bring the count to 80 goes to
// the next line.
constexpr int CFK_LINE_LIMIT = 80;
constexpr int CFK_INDENT = 4;
char *main_cf_path;

// Under -d main.cf is not consulted, and this wins over -n. Otherwise the setting is shown
// unexpanded, and a parameter main.cf does not set shows its default, or nothing at all under -n.
void print_parameter(int mode, const char *name, CFK_PARAM_NODE *node) {
    const char *value;
    if (mode & CFK_SHOW_DEFS) {
        value = convert_param_node(CFK_SHOW_DEFS, name, node);
    } else {
        value = dict_lookup(CONFIG_DICT, name);
        if (value == nullptr && !(mode & CFK_SHOW_NONDEF))
            value = convert_param_node(CFK_SHOW_DEFS, name, node);
    }
    if (value == nullptr)
        return;
    if (mode & CFK_SHOW_NAME)
        cfk_print_line(mode, "%s = %s\n", name, value);
    else
        cfk_print_line(mode, "%s\n", value);
    // Keeps the listing in step with verbose logging, which does not pass through this buffer.
    if (msg_verbose)
        vstream_fflush(VSTREAM_OUT);
}

} // namespace

void cfk_print_line(int mode, const char *fmt, ...) {
    static VSTRING *buf;
    if (buf == nullptr)
        buf = vstring_alloc(100);
    va_list ap;
    va_start(ap, fmt);
    vstring_vsprintf(buf, fmt, ap);
    va_end(ap);
    char *cp = vstring_str(buf);
    int column = 0;
    bool first = true;
    // The newline in the format counts as white space and vanishes here; the one at the end is
    // written below. An empty value leaves "name =" without a trailing blank.
    while (char *word = mystrtok(&cp, " \t\r\n")) {
        int len = static_cast<int>(strlen(word));
        if (!first) {
            // At column 70 a word of 9 stays on the line and a word of 10 is folded. The first
            // word is exempt, so an overlong one causes no empty line.
            if ((mode & CFK_FOLD_LINE) && column + len >= CFK_LINE_LIMIT) {
                vstream_fputs("\n    ", VSTREAM_OUT);
                column = CFK_INDENT;
            } else {
                VSTREAM_PUTC(' ', VSTREAM_OUT);
                column += 1;
            }
        }
        vstream_fputs(word, VSTREAM_OUT);
        column += len;
        first = false;
    }
    VSTREAM_PUTC('\n', VSTREAM_OUT);
}

// May be called again: the earlier strings are released first, so a pointer obtained from
// cfk_main_cf_path() does not outlive the next call.
void set_config_dir(void) {
    const char *dir = safe_getenv(CONF_ENV_PATH);
    if (var_config_dir)
        myfree(var_config_dir);
    var_config_dir = mystrdup(dir ? dir : DEF_CONFIG_DIR);
    set_mail_conf_str(VAR_CONFIG_DIR, var_config_dir);
    if (main_cf_path)
        myfree(main_cf_path);
    main_cf_path = concatenate(var_config_dir, "/", "main.cf", (char *)nullptr);
}

// Null until set_config_dir() has run.
const char *cfk_main_cf_path(void) {
    return main_cf_path;
}

void show_parameters(int mode, int param_class, char **names) {
    if (*names == nullptr) {
        HTABLE_INFO **list = htable_list(cfk_param_table);
        std::vector<HTABLE_INFO *> sorted;
        for (HTABLE_INFO **ht = list; *ht; ht++)
            sorted.push_back(*ht);
        // Releases the array alone; the elements still belong to the parameter table.
        myfree(list);
        // Hash order is arbitrary, so sorting is what makes the output repeatable.
        std::sort(sorted.begin(), sorted.end(),
                  [](HTABLE_INFO *a, HTABLE_INFO *b) { return strcmp(a->key, b->key) < 0; });
        for (HTABLE_INFO *ht : sorted) {
            CFK_PARAM_NODE *node = static_cast<CFK_PARAM_NODE *>(ht->value);
            if (node->flags & param_class)
                print_parameter(mode, ht->key, node);
        }
        return;
    }
    // Names given by the user are shown whatever their class, in the order given, repeats
    // included.
    for (; *names; names++) {
        CFK_PARAM_NODE *node = static_cast<CFK_PARAM_NODE *>(htable_find(cfk_param_table, *names));
        if (node == nullptr) {
            // Puts the lines printed so far ahead of the warning.
            vstream_fflush(VSTREAM_OUT);
            msg_warn("%s: unknown parameter", *names);
            continue;
        }
        print_parameter(mode, *names, node);
    }
}
