// cfg_parser.cpp - table definitions from a file or from main.cf.
#include "cfg_parser.h"

#include "mail_conf.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstring.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// ---- Definition files: values as written, bounds checked here ----

char *get_dict_str(const CFG_PARSER *parser, const char *name, const char *defval, int min,
                   int max) {
    // The file was loaded under its own name by cfg_parser_alloc, so parser->name is both the path
    // and the dictionary name.
    const char *strval = dict_lookup(parser->name, name);

    if (strval == nullptr)
        strval = defval ? defval : "";
    int len = static_cast<int>(strlen(strval));
    // A bound of 0 means no check. The default is checked as well: an absent name with an empty
    // default and min 4 is fatal, with length 0 < 4.
    if (min && len < min)
        msg_fatal("%s: bad string length %d < %d: %s = %s", parser->name, len, min, name, strval);
    if (max && len > max)
        msg_fatal("%s: bad string length %d > %d: %s = %s", parser->name, len, max, name, strval);
    return mystrdup(strval);
}

int get_dict_int(const CFG_PARSER *parser, const char *name, int defval, int min, int max) {
    const char *strval = dict_lookup(parser->name, name);
    int intval = defval;

    if (strval != nullptr) {
        char *end;
        errno = 0;
        long parsed = strtol(strval, &end, 10);
        // An empty value needs its own test, because strtol then stops at the terminating null and
        // *end alone looks fine. In "10x" *end is 'x'. The INT tests matter where long is wider
        // than int.
        if (*strval == 0 || *end != 0 || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX)
            msg_fatal("%s: bad numerical configuration: %s = %s", parser->name, name, strval);
        intval = static_cast<int>(parsed);
    }
    // Applies to the default too: an absent name with defval 0 and min 1 is fatal. As 0 switches a
    // bound off, it cannot itself serve as a limit.
    if (min && intval < min)
        msg_fatal("%s: invalid %s parameter value %d < %d", parser->name, name, intval, min);
    if (max && intval > max)
        msg_fatal("%s: invalid %s parameter value %d > %d", parser->name, name, intval, max);
    return intval;
}

int get_dict_bool(const CFG_PARSER *parser, const char *name, int defval) {
    const char *strval = dict_lookup(parser->name, name);

    if (strval == nullptr)
        return defval;
    if (fix_strcasecmp(strval, "yes") == 0)
        return 1;
    if (fix_strcasecmp(strval, "no") == 0)
        return 0;
    // No return follows, because msg_fatal ends the process.
    msg_fatal("%s: bad boolean configuration: %s = %s", parser->name, name, strval);
}

// ---- main.cf definitions: prefix_name through the typed readers ----

// prefix + "_" + name, in a buffer of each reader's own.
const char *full_name(VSTRING **buf, const CFG_PARSER *parser, const char *name) {
    if (*buf == nullptr)
        *buf = vstring_alloc(30);
    // With parser name "mc", "timeout" becomes "mc_timeout". The text is valid until the same
    // reader is called again.
    vstring_sprintf(*buf, "%s_%s", parser->name, name);
    return vstring_str(*buf);
}

char *get_main_str(const CFG_PARSER *parser, const char *name, const char *defval, int min,
                   int max) {
    // Allocated at the first call and kept for reuse, so repeated reads do not allocate a new name
    // buffer.
    static VSTRING *buf;
    return get_mail_conf_str(full_name(&buf, parser, name), defval, min, max);
}

int get_main_int(const CFG_PARSER *parser, const char *name, int defval, int min, int max) {
    static VSTRING *buf;
    return get_mail_conf_int(full_name(&buf, parser, name), defval, min, max);
}

int get_main_bool(const CFG_PARSER *parser, const char *name, int defval) {
    static VSTRING *buf;
    return get_mail_conf_bool(full_name(&buf, parser, name), defval);
}

// cfg_parser_alloc and cfg_parser_free must agree on this test, or a loaded dictionary would stay
// registered. "/etc/x" and "./x" are files; "mc" is a main.cf prefix.
bool is_file_name(const char *name) {
    return *name == '/' || *name == '.';
}

} // namespace

CFG_PARSER *cfg_parser_alloc(const char *name) {
    static const char myname[] = "cfg_parser_alloc";

    if (name == nullptr || *name == 0)
        msg_fatal("%s: null parser name", myname);
    const char *dict_name;
    // Filled in on the stack and copied to the heap at the end, so the early null return has
    // nothing to free.
    CFG_PARSER parser{};
    if (is_file_name(name)) {
        // The only failure handed back to the caller; the other errors here end the process.
        if (dict_load_file_xt(name, name) == 0)
            return nullptr;
        parser.get_str = get_dict_str;
        parser.get_int = get_dict_int;
        parser.get_bool = get_dict_bool;
        dict_name = name;
    } else {
        parser.get_str = get_main_str;
        parser.get_int = get_main_int;
        parser.get_bool = get_main_bool;
        dict_name = CONFIG_DICT;
    }
    // For a main.cf definition this finds nothing until main.cf has been loaded, which makes the
    // call below a panic.
    DICT *dict = dict_handle(dict_name);
    if (dict == nullptr)
        msg_panic("%s: dict_handle failed", myname);
    parser.owner = dict->owner;
    // A private copy, so the caller's string need not outlive the parser.
    parser.name = mystrdup(name);
    auto *result = static_cast<CFG_PARSER *>(mymalloc(sizeof(CFG_PARSER)));
    *result = parser;
    return result;
}

void cfg_parser_free(CFG_PARSER *parser) {
    static const char myname[] = "cfg_parser_free";

    if (parser->name == nullptr || *parser->name == 0)
        msg_panic("%s: null parser name", myname);
    // Only a file definition has a dictionary of its own. CONFIG_DICT is shared with the other
    // main.cf readers and has to stay. The name is freed afterwards, since it is the key used
    // here.
    if (is_file_name(parser->name) && dict_handle(parser->name) != nullptr)
        dict_unregister(parser->name);
    myfree(parser->name);
    myfree(parser);
}

char *cfg_get_str(const CFG_PARSER *parser, const char *name, const char *defval, int min,
                  int max) {
    // The readers get "" in place of a null default, so the test below can turn an empty result
    // back into null. The result belongs to the caller, who releases it with myfree.
    char *strval = parser->get_str(parser, name, defval ? defval : "", min, max);

    // An absent name and one that is set but empty both give null when there is no default; with
    // the default "" both give "".
    if (defval == nullptr && *strval == 0) {
        myfree(strval);
        strval = nullptr;
    }
    if (msg_verbose)
        msg_info("%s: %s: %s = %s", "cfg_get_str", parser->name, name, strval ? strval : "<NULL>");
    return strval;
}

int cfg_get_int(const CFG_PARSER *parser, const char *name, int defval, int min, int max) {
    // get_int was chosen in cfg_parser_alloc, so this call is the same for files and main.cf.
    // Bounds are enforced by the reader.
    int intval = parser->get_int(parser, name, defval, min, max);

    if (msg_verbose)
        msg_info("%s: %s: %s = %d", "cfg_get_int", parser->name, name, intval);
    return intval;
}

int cfg_get_bool(const CFG_PARSER *parser, const char *name, int defval) {
    int intval = parser->get_bool(parser, name, defval);

    if (msg_verbose)
        msg_info("%s: %s: %s = %s", "cfg_get_bool", parser->name, name, intval ? "on" : "off");
    return intval;
}
