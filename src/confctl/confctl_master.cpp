// confctl_master.cpp - master.cf: read into a table of entries with every
// parameter override as the two fields "-o" and "name=value", and printed
// in a normalised layout (-M).
#include "confctl.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "match_service.h"
#include "msg.h"
#include "mymalloc.h"
#include "readlline.h"
#include "stringops.h"
#include "vstream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <vector>

// Carries logical lines from read_master() through cfk_split_master_entry() into this table, and
// from the table through cfk_format_master_entry() to standard output in show_master(). The table
// is an array closed by an element whose argv is null, which is where loops over it stop.
// set_config_dir() has to run before read_master(), because the path is built from var_config_dir.
// The entries' all_params and valid_names start as null here and are filled in when user
// parameters are registered.
CFK_MASTER_ENT *cfk_master_table;

namespace {

// Service, type, five further columns and the command, which is field 7; options and arguments
// start at index 8.
constexpr ssize_t CFK_FIXED_FIELDS = 8;
constexpr int CFK_LINE_LIMIT = 80;
constexpr int CFK_INDENT = 4;
// The column each fixed field after the first starts at, at the least.
constexpr int goal_columns[CFK_FIXED_FIELDS] = {0, 11, 17, 25, 33, 41, 49, 57};
constexpr const char *CFK_FIELD_DELIMS = " \t\r\n";

// Every override becomes "-o" and its setting; option clusters that
// hold an "o" ("-vo...") are split before it. A field that starts with
// "-o" is an override whatever its setting holds.
void normalize_options(ARGV *argv) {
    // The bound is read afresh on each pass because insertions make argv grow. "-voa=b" first
    // becomes "-v" and "-oa=b"; the next pass splits the second into "-o" and "a=b".
    for (ssize_t i = CFK_FIXED_FIELDS; i < argv->argc && argv->argv[i][0] == '-'; i++) {
        char *field = argv->argv[i];
        if (strcmp(field, "--") == 0)
            break;
        if (strncmp(field, "-o", 2) == 0) {
            if (field[2] != 0) {
                argv_insert_one(argv, i + 1, field + 2);
                // Cut after the insertion, which still needed the text behind "-o". The field is
                // reached through argv again, as inserting may have moved the array.
                argv->argv[i][2] = 0;
            }
            // Stepping over the setting keeps one that begins with a dash from being taken for an
            // option.
            i++; // the setting
            continue;
        }
        // The search starts behind the first option letter, as a field starting with "-o" was
        // dealt with above.
        char *o = strlen(field) > 2 ? strchr(field + 2, 'o') : nullptr;
        if (o != nullptr) {
            char *rest = concatenate("-", o, (char *)nullptr);
            *o = 0;
            argv_insert_one(argv, i + 1, rest);
            myfree(rest);
        }
    }
}

// The column counts characters since the last line break, so text passed here must not contain
// one.
void write_column(VSTRING *out, int *column, const char *text) {
    vstring_strcat(out, text);
    *column += static_cast<int>(strlen(text));
}

void new_continuation(VSTRING *out, int *column) {
    vstring_strcat(out, "\n    ");
    *column = CFK_INDENT;
}

// Separates a field from the one before by a blank or a line break. At column 70 a field of 8
// stays, as 70+1+8 is 79, while one of 9 reaches 80 and wraps. At the indent itself nothing is put
// in front.
void general_rule(VSTRING *out, int *column, const char *field) {
    if (*column > CFK_INDENT) {
        if (*column + 1 + static_cast<int>(strlen(field)) >= CFK_LINE_LIMIT) {
            new_continuation(out, column);
        } else {
            vstring_strcat(out, " ");
            *column += 1;
        }
    }
    write_column(out, column, field);
}

} // namespace

void cfk_format_master_entry(VSTRING *out, int mode, ARGV *argv) {
    VSTRING_RESET(out);
    int column = 0;
    for (ssize_t i = 0; i < CFK_FIXED_FIELDS; i++) {
        if (i > 0) {
            // The first blank is unconditional, so a field that overruns its column still stays
            // apart from the next: "smtp" is padded from 4 to 11, a name of 12 characters gets one
            // blank.
            do {
                vstring_strcat(out, " ");
                column++;
            } while (column < goal_columns[i]);
        }
        write_column(out, &column, argv->argv[i]);
    }
    bool options = true;
    for (ssize_t i = CFK_FIXED_FIELDS; i < argv->argc; i++) {
        const char *field = argv->argv[i];
        if (!(mode & CFK_FOLD_LINE)) {
            vstring_strcat(out, " ");
            vstring_strcat(out, field);
            continue;
        }
        if (options && field[0] == '-' && strcmp(field, "--") != 0) {
            // Keeps "-o" and its setting together on a line of their own. Indent, "-o" and a blank
            // take 7 columns, so a setting of 72 characters fits and one of 73 does not.
            if (column > CFK_INDENT && strcmp(field, "-o") == 0 && i + 1 < argv->argc &&
                static_cast<int>(strlen(argv->argv[i + 1])) + 7 < CFK_LINE_LIMIT) {
                new_continuation(out, &column);
                write_column(out, &column, field);
                general_rule(out, &column, argv->argv[++i]);
            } else {
                general_rule(out, &column, field);
            }
            continue;
        }
        if (options) {
            options = false;
            // Starts the first program argument on a fresh line when the current one already
            // extends past column 57.
            if (column > goal_columns[CFK_FIXED_FIELDS - 1]) {
                new_continuation(out, &column);
                write_column(out, &column, field);
                continue;
            }
        }
        general_rule(out, &column, field);
    }
    VSTRING_TERMINATE(out);
}

// The caller owns the result. Eight fields are guaranteed in it, which the formatter and the
// registry rely on when they index fields 0 to 7.
ARGV *cfk_split_master_entry(const char *line) {
    ARGV *argv = argv_split(line, CFK_FIELD_DELIMS);
    if (argv->argc < CFK_FIXED_FIELDS) {
        argv_free(argv);
        return nullptr;
    }
    normalize_options(argv);
    return argv;
}

void read_master(bool fail_on_open) {
    if (cfk_master_table != nullptr)
        msg_panic("%s: master table is already initialized", "read_master");
    char *path = concatenate(var_config_dir, "/", "master.cf", (char *)nullptr);
    std::vector<CFK_MASTER_ENT> entries;
    VSTREAM *fp = vstream_fopen(path, O_RDONLY, 0);
    if (fp == nullptr) {
        if (fail_on_open)
            msg_fatal("open %s: %m", path);
        msg_warn("open %s: %m", path);
    } else {
        VSTRING *buf = vstring_alloc(100);
        int lineno = 0;
        while (readlline(buf, fp, &lineno) != nullptr) {
            ARGV *argv = cfk_split_master_entry(vstring_str(buf));
            if (argv == nullptr)
                msg_fatal("file %s: line %d: bad field count", path, lineno);
            char *name_space = concatenate(argv->argv[0], ".", argv->argv[1], (char *)nullptr);
            entries.push_back({name_space, argv, nullptr, nullptr});
        }
        vstring_free(buf);
        (void)vstream_fclose(fp);
    }
    // The braces zero the array, and the one extra element becomes the end mark. After a failed
    // open that was only warned about, the table is thus empty but not null, which later checks
    // accept.
    cfk_master_table = new CFK_MASTER_ENT[entries.size() + 1]{};
    for (size_t i = 0; i < entries.size(); i++)
        cfk_master_table[i] = entries[i];
    myfree(path);
}

// An empty filter list selects the whole table. Patterns are matched against service "." type, and
// entries come out in file order.
void show_master(int mode, char **filters) {
    ARGV *patterns = *filters ? match_service_init_argv(filters) : nullptr;
    VSTRING *out = vstring_alloc(100);
    for (CFK_MASTER_ENT *ent = cfk_master_table; ent->argv; ent++) {
        if (patterns == nullptr || match_service_match(patterns, ent->name_space)) {
            cfk_format_master_entry(out, mode, ent->argv);
            vstream_fprintf(VSTREAM_OUT, "%s\n", vstring_str(out));
        }
    }
    vstring_free(out);
    if (patterns)
        match_service_free(patterns);
}
