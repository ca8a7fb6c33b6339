// mapgen_tool.cpp - the engine of the table maintenance commands.
#include "mapgen_tool.h"

#include "cmd_setup.h"
#include "dict.h"
#include "mail_conf.h"
#include "mail_dict.h"
#include "mail_params.h"
#include "mime_state.h"
#include "mkmap.h"
#include "msg.h"
#include "readlline.h"
#include "rec_type.h"
#include "set_eugid.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Program flags.
constexpr int flag_as_owner = 1 << 0;
constexpr int flag_save_perm = 1 << 1;
constexpr int flag_header = 1 << 2;
constexpr int flag_body = 1 << 3;
constexpr int flag_mime = 1 << 4;
// Any of these bits makes "-q -" read a message instead of a list of keys.
constexpr int flag_message = flag_header | flag_body | flag_mime;

constexpr mode_t group_other_bits = 077;
constexpr mode_t default_umask = 022;

// Set first thing in mapgen_main(), because usage() prints it.
const char *myname;

[[noreturn]] void usage(void) {
    msg_fatal("usage: %s [-Nfinoprsvw] [-c config_dir] [-d key] [-q key] [map_type:]file...",
              myname);
}

// A table argument, split at its first ":".
struct TABLE_NAME {
    std::string type;
    std::string name;
};

// Only the first colon separates: "hash:dir/a:b" gives type "hash" and name "dir/a:b". Without a
// colon the configured default type is used, so the configuration must be read before this is
// called.
TABLE_NAME split_table(const char *arg) {
    if (const char *colon = strchr(arg, ':'))
        return {std::string(arg, colon), colon + 1};
    return {var_db_type, arg};
}

// The tables of a query, opened on first use, closed at the end.
struct MAPGEN_KEY_STATE {
    // Runs parallel to maps: dicts[n] belongs to maps[n] and is null until a lookup first needs
    // that table.
    std::vector<DICT *> dicts;
    std::vector<TABLE_NAME> maps;
    int dict_flags;
    // Set by header_end(), which is registered only when headers alone are wanted; it stops the
    // reading of input.
    bool header_done;
    bool found;
    const MAPGEN_STYLE *style;
};

DICT *open_for_query(MAPGEN_KEY_STATE &state, size_t n) {
    if (state.dicts[n] == nullptr)
        state.dicts[n] = dict_open3(state.maps[n].type.c_str(), state.maps[n].name.c_str(),
                                    O_RDONLY, state.dict_flags);
    return state.dicts[n];
}

// A table answers "not found" with no result, never with an empty one.
void warn_empty_value(const DICT *dict, const char *key) {
    msg_warn("table %s:%s: key %s: empty string result is not allowed", dict->type, dict->name,
             key);
    msg_warn("table %s:%s should return NO RESULT in case of NOT FOUND", dict->type, dict->name);
}

// The value of key in dict, or null; an empty value draws its warnings.
const char *query_one(DICT *dict, const char *key) {
    // A null result means either "not found" or a failure, and only the error field tells them
    // apart. An error left from an earlier lookup would turn a plain miss into a fatal one.
    dict->error = DICT_ERR_NONE;
    const char *value = dict->lookup(dict, key);
    if (value == nullptr && dict->error != DICT_ERR_NONE)
        msg_fatal("table %s:%s: query error: %m", dict->type, dict->name);
    // An empty value is warned about but still returned, so callers count it as a hit and search
    // no further.
    if (value != nullptr && *value == 0)
        warn_empty_value(dict, key);
    return value;
}

// Looks key up in the tables in order; the first hit is printed.
void query_key(MAPGEN_KEY_STATE &state, const char *key) {
    // A table is opened only once a key has missed in all tables before it, so a later table that
    // cannot be opened goes unnoticed while earlier ones answer.
    for (size_t n = 0; n < state.maps.size(); n++) {
        if (const char *value = query_one(open_for_query(state, n), key)) {
            vstream_fprintf(VSTREAM_OUT, "%s%s%s\n", key, state.style->separator, value);
            state.found = true;
            return;
        }
    }
}

void query_header(void *context, int, const HEADER_OPTS *, VSTRING *buf, off_t) {
    MAPGEN_KEY_STATE &state = *static_cast<MAPGEN_KEY_STATE *>(context);
    query_key(state, vstring_str(buf));
}

// The text comes with a length, while the lookup takes a null-terminated key; the copy supplies
// the terminator.
void query_body(void *context, int, const char *text, ssize_t len, off_t) {
    MAPGEN_KEY_STATE &state = *static_cast<MAPGEN_KEY_STATE *>(context);
    std::string line(text, (size_t)len);
    query_key(state, line.c_str());
}

void header_end(void *context) {
    static_cast<MAPGEN_KEY_STATE *>(context)->header_done = true;
}

// "-q -": keys, or a message whose headers or body lines are the keys.
bool query_stdin(const MAPGEN_STYLE &style, const std::vector<TABLE_NAME> &maps, int dict_flags,
                 int flags) {
    MAPGEN_KEY_STATE state = {.dicts = std::vector<DICT *>(maps.size(), nullptr),
                              .maps = maps,
                              .dict_flags = dict_flags,
                              .header_done = false,
                              .found = false,
                              .style = &style};
    VSTRING *line = vstring_alloc(100);

    if ((flags & flag_message) == 0) {
        while (vstring_get_nonl(line, VSTREAM_IN) != VSTREAM_EOF)
            query_key(state, vstring_str(line));
    } else {
        // With -h alone nothing after the headers matters, so header_end() is registered and the
        // loop below stops there. With -b or -m the input is read to its end.
        bool headers_only = (flags & (flag_body | flag_mime)) == 0;
        // A null callback leaves that part of the message without lookups. The state is passed as
        // context and comes back as the first argument of each callback.
        MIME_STATE *mime = mime_state_alloc(
            (flags & flag_mime) ? 0 : MIME_OPTION_NO_MIME,
            (flags & flag_header) ? query_header : nullptr, headers_only ? header_end : nullptr,
            (flags & flag_body) ? query_body : nullptr, nullptr, nullptr, &state);
        int err = 0;
        while (err == 0 && !state.header_done && vstring_get_nonl(line, VSTREAM_IN) != VSTREAM_EOF)
            err = mime_state_update(mime, REC_TYPE_NORM, vstring_str(line),
                                    (ssize_t)VSTRING_LEN(line));
        // The end record lets the parser finish a message that ran to the end of input, such as
        // one whose last header has no empty line after it. After an early stop there is nothing
        // left to finish.
        if (err == 0 && !state.header_done)
            err = mime_state_update(mime, REC_TYPE_END, "", 0);
        if (err != 0)
            msg_fatal("message format error: %s", mime_state_error(err));
        mime_state_free(mime);
    }
    vstring_free(line);
    if (state.found)
        vstream_fflush(VSTREAM_OUT);
    // Tables that no key ever reached were not opened and are still null.
    for (DICT *dict : state.dicts)
        if (dict != nullptr)
            dict->close(dict);
    return state.found;
}

// -q key: the first table that has it.
bool query_map_list(const std::vector<TABLE_NAME> &maps, const char *key, int dict_flags) {
    // Tables are opened one at a time and each is closed before the next. Unlike the "-q -" form,
    // this prints the value without key or separator.
    for (const TABLE_NAME &map : maps) {
        DICT *dict = dict_open3(map.type.c_str(), map.name.c_str(), O_RDONLY, dict_flags);
        const char *value = query_one(dict, key);
        // The value may lie in the table's own memory, so it is printed before the close; after
        // that the pointer is only tested for null.
        if (value != nullptr)
            vstream_printf("%s\n", value);
        dict->close(dict);
        if (value != nullptr) {
            vstream_fflush(VSTREAM_OUT);
            return true;
        }
    }
    return false;
}

DICT *open_for_delete(const TABLE_NAME &map, int dict_flags) {
    // O_CREAT is added for the proxy type only; for other types a deletion does not ask for a
    // missing table to be created.
    int open_flags = O_RDWR | (map.type == "proxy" ? O_CREAT : 0);
    return dict_open3(map.type.c_str(), map.name.c_str(), open_flags, dict_flags);
}

// True when the key was removed, false when the table did not have it; a failure ends the program.
bool delete_one(DICT *dict, const char *key) {
    dict->error = DICT_ERR_NONE;
    int status = dict->del(dict, key);
    if (status == DICT_STAT_ERROR)
        msg_fatal("table %s:%s: delete error: %m", dict->type, dict->name);
    return status == DICT_STAT_SUCCESS;
}

// -d: every table loses the key (or each key read from standard input).
bool delete_map_list(const std::vector<TABLE_NAME> &maps, const char *key, int dict_flags) {
    // Results are gathered with |=, which always evaluates its right side, so a hit in one table
    // does not spare the others. The answer is true when at least one table had a key.
    bool found = false;

    // Here the tables are opened once and kept open for all keys. A key that is itself "-" can
    // only be given as a line of standard input.
    if (strcmp(key, "-") == 0) {
        std::vector<DICT *> dicts;
        for (const TABLE_NAME &map : maps)
            dicts.push_back(open_for_delete(map, dict_flags));
        VSTRING *line = vstring_alloc(100);
        while (vstring_get_nonl(line, VSTREAM_IN) != VSTREAM_EOF)
            for (DICT *dict : dicts)
                found |= delete_one(dict, vstring_str(line));
        vstring_free(line);
        for (DICT *dict : dicts)
            dict->close(dict);
        return found;
    }
    for (const TABLE_NAME &map : maps) {
        DICT *dict = open_for_delete(map, dict_flags);
        found |= delete_one(dict, key);
        dict->close(dict);
    }
    return found;
}

// -s: every entry of the table.
void show_map(const MAPGEN_STYLE &style, const TABLE_NAME &map, int dict_flags) {
    if (map.type == "proxy")
        msg_fatal("can't sequence maps via the proxy service");
    DICT *dict = dict_open3(map.type.c_str(), map.name.c_str(), O_RDONLY, dict_flags);
    const char *key;
    const char *value;
    int function = DICT_SEQ_FUN_FIRST;
    int status;

    // The first call asks for the first entry and later calls for the next. Any status but success
    // ends the loop; only an error is fatal, the other being the normal end of the table.
    while ((status = dict->sequence(dict, function, &key, &value)) == DICT_STAT_SUCCESS) {
        function = DICT_SEQ_FUN_NEXT;
        // Entries with an empty key or value are warned about and still printed. An empty key
        // hides the warning for an empty value.
        if (*key == 0)
            msg_warn("table %s:%s: empty lookup key value is not allowed", dict->type, dict->name);
        else if (*value == 0)
            warn_empty_value(dict, key);
        vstream_fprintf(VSTREAM_OUT, "%s%s%s\n", key, style.separator, value);
    }
    if (status == DICT_STAT_ERROR)
        msg_fatal("table %s:%s: sequence error: %m", dict->type, dict->name);
    vstream_fflush(VSTREAM_OUT);
    dict->close(dict);
}

// Builds one table from its source file, or from standard input (-i).
void build_map(const MAPGEN_STYLE &style, const TABLE_NAME &map, int open_flags, int dict_flags,
               int flags) {
    // Option -i clears O_TRUNC, so the missing flag means both "keep the existing entries" and
    // "read standard input".
    bool incremental = (open_flags & O_TRUNC) == 0;
    VSTREAM *source = VSTREAM_IN;

    if (!incremental) {
        if (map.type == "proxy")
            msg_fatal("can't create maps via the proxy service");
        // The map name doubles as the path of the source file.
        if ((source = vstream_fopen(map.name.c_str(), O_RDONLY, 0)) == nullptr)
            msg_fatal("open %s: %m", map.name.c_str());
    } else {
        // Gives standard input a name for the warnings and errors that print VSTREAM_PATH().
        vstream_control(VSTREAM_IN, CA_VSTREAM_CTL_PATH("stdin"), CA_VSTREAM_CTL_END);
    }
    struct stat st;
    // Asking the open descriptor rather than the path describes the very file being read; its mode
    // and owner steer the steps below.
    if (fstat(vstream_fileno(source), &st) < 0)
        msg_fatal("fstat %s: %m", VSTREAM_PATH(source));

    // The table gets the source's permissions, never group or other write.
    mode_t saved_mask = umask(default_umask);
    // Bits that the source denies to group and others are added to the mask. Source mode 0640
    // gives 037, so a file created with 0666 ends up 0640; source mode 0664 gives 013 | 022 = 033
    // and so 0644. A pipe or terminal keeps the default mask.
    if ((flags & flag_save_perm) && S_ISREG(st.st_mode))
        umask(default_umask | (~st.st_mode & group_other_bits));

    bool switched = false;
    // Root takes on the source owner's identity before the table is opened, so that new files
    // belong to that owner. Only the effective ids change: the real uid stays 0, which allows the
    // switch back at the end.
    if ((flags & flag_as_owner) && getuid() == 0 &&
        (st.st_uid != geteuid() || st.st_gid != getegid())) {
        set_eugid(st.st_uid, st.st_gid);
        switched = true;
    }
    // The mask counts when a file is created, so it is restored only after this call.
    MKMAP *mkmap = mkmap_open(map.type.c_str(), map.name.c_str(), open_flags, dict_flags);
    umask(saved_mask);

    VSTRING *line = vstring_alloc(100);
    int lineno = 0;
    // The line number is updated through the pointer, so the parser can name the place in its
    // warnings.
    while (readlline(line, source, &lineno) != nullptr)
        style.parse(mkmap, line, VSTREAM_PATH(source), lineno);
    vstring_free(line);
    // The hook may still add entries, so it runs before the table is closed.
    if (style.finish != nullptr)
        style.finish(mkmap, incremental);
    mkmap_close(mkmap);
    if (source != VSTREAM_IN)
        vstream_fclose(source);
    // Root's identity returns only after the close, so the last writes to the table are still made
    // as the source owner. The next table in the argument list then starts as root again.
    if (switched)
        set_eugid(0, 0);
}

} // namespace

int mapgen_main(int argc, char **argv, const MAPGEN_STYLE &style) {
    myname = cmd_setup_start(argv[0], CMD_SETUP_LOG_BOTH, 1);

    int flags = flag_as_owner | flag_save_perm;
    // By default a build starts from an empty table.
    int open_flags = O_RDWR | O_CREAT | O_TRUNC;
    int dict_flags = DICT_FLAG_WARN_DUP | DICT_FLAG_FOLD_FIX;
    const char *query = nullptr;
    const char *delkey = nullptr;
    bool sequence = false;
    int ch;

    // The style's option string decides which letters are accepted; a letter missing from it
    // reaches the default case even if a case for it exists here.
    while ((ch = getopt(argc, argv, style.options)) > 0) {
        switch (ch) {
        case 'N':
            // Options -N and -n exclude each other. Each clears both bits before setting its own,
            // so the last one given wins.
            dict_flags &= ~(DICT_FLAG_TRY0NULL | DICT_FLAG_TRY1NULL);
            dict_flags |= DICT_FLAG_TRY1NULL;
            break;
        case 'b':
            flags |= flag_body;
            break;
        case 'c':
            cmd_setup_config_dir(optarg, 1);
            break;
        case 'd':
            // The tests look at the pointers, so an empty key still counts as given. A repeated -d
            // or -q is refused too, while a repeated -s is harmless.
            if (sequence || query || delkey)
                msg_fatal("specify only one of -s -q or -d");
            delkey = optarg;
            break;
        case 'f':
            dict_flags &= ~DICT_FLAG_FOLD_FIX;
            break;
        case 'h':
            flags |= flag_header;
            break;
        case 'i':
            open_flags &= ~O_TRUNC;
            break;
        case 'm':
            flags |= flag_mime;
            break;
        case 'n':
            dict_flags &= ~(DICT_FLAG_TRY0NULL | DICT_FLAG_TRY1NULL);
            dict_flags |= DICT_FLAG_TRY0NULL;
            break;
        case 'o':
            flags &= ~flag_as_owner;
            break;
        case 'p':
            flags &= ~flag_save_perm;
            break;
        case 'q':
            if (sequence || query || delkey)
                msg_fatal("specify only one of -s -q or -d");
            query = optarg;
            break;
        case 'r':
            // Warn, replace and ignore are three answers to a duplicate key, and one must hold at
            // a time. Options -r and -w each clear the other two, so the last one given wins.
            dict_flags &= ~(DICT_FLAG_WARN_DUP | DICT_FLAG_IGNORE_DUP);
            dict_flags |= DICT_FLAG_REPLACE;
            break;
        case 's':
            if (query || delkey)
                msg_fatal("specify only one of -s or -q or -d");
            sequence = true;
            break;
        case 'v':
            msg_verbose++;
            break;
        case 'w':
            dict_flags &= ~(DICT_FLAG_WARN_DUP | DICT_FLAG_REPLACE);
            dict_flags |= DICT_FLAG_IGNORE_DUP;
            break;
        default:
            usage();
        }
    }
    // These flags only have an effect in query_stdin(), so a style that offers them refuses them
    // with builds, listings, deletions and single-key queries.
    if (style.message_queries && (flags & flag_message) &&
        (query == nullptr || strcmp(query, "-") != 0))
        msg_fatal("specify -b -h or -m only with \"-q -\"");
    // Options come first because -c chooses the directory that is read here.
    cmd_setup_read_config();
    mail_dict_init();

    std::vector<TABLE_NAME> maps;
    for (int n = optind; n < argc; n++)
        maps.push_back(split_table(argv[n]));

    if (delkey != nullptr) {
        if (maps.empty())
            usage();
        // Exit status 0 means that something was found, 1 that nothing was; queries below follow
        // the same rule. The lock flag is added for deletions, queries and listings, but not
        // passed to builds.
        return delete_map_list(maps, delkey, dict_flags | DICT_FLAG_LOCK) ? 0 : 1;
    }
    if (query != nullptr) {
        if (maps.empty())
            usage();
        bool found = strcmp(query, "-") == 0
                         ? query_stdin(style, maps, dict_flags | DICT_FLAG_LOCK, flags)
                         : query_map_list(maps, query, dict_flags | DICT_FLAG_LOCK);
        return found ? 0 : 1;
    }
    if (sequence) {
        if (maps.empty())
            return 1;
        // Only the first table argument is listed.
        show_map(style, maps.front(), dict_flags | DICT_FLAG_LOCK);
        return 0;
    }
    if (maps.empty())
        usage();
    // Tables are built in argument order, and a fatal error ends the run with the earlier ones
    // already built.
    for (const TABLE_NAME &map : maps)
        build_map(style, map, open_flags, dict_flags, flags);
    return 0;
}
