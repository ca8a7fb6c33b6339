// match_list.cpp - ordered lists of host, address or string patterns,
// with negation, pattern files and lookup tables.
#include "match_list.h"

#include "cidr_match.h"
#include "dict.h"
#include "dict_private.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

// Type of the stand-in table for a pattern file that cannot be opened.
constexpr const char *DICT_TYPE_NOFILE = "non-existent";

// These flags are also spelled out in the registry name of each table, see match_list_add_table().
constexpr int MATCH_DICT_FLAGS = DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX;
constexpr int MATCH_OPEN_FLAGS = O_RDONLY;
constexpr const char *MATCH_DELIM = " ,\t\r\n";

// A leading "[" marks an address, so "[2001:db8::]/32" is not taken for a table although it has
// colons.
bool is_table_pattern(const char *pattern) {
    return pattern[0] != '[' && strchr(pattern, ':') != nullptr;
}

// Declared early because the text parser and the file parser call each other.
void match_list_parse(ARGV *patterns, char *string, int init_match, int depth);

// The list holds plain strings, so negation is kept as a leading "!", which match_list_match()
// strips again.
void add_negated(ARGV *patterns, const char *item) {
    char *negated = concatenate("!", item, static_cast<char *>(nullptr));
    argv_add(patterns, negated, static_cast<char *>(nullptr));
    myfree(negated);
}

// Adds the patterns of a file, each with the polarity of the file name.
void match_list_parse_file(ARGV *patterns, const char *path, int match, int depth) {
    const char *myname = "match_list_parse";

    // Checked before the file is opened, because each including file stays open while the files it
    // names are parsed. The depth is 0 for a file named in the list itself and grows by one for
    // each file inside a file.
    if (depth >= MATCH_LIST_MAX_FILE_DEPTH)
        msg_fatal("%s: pattern file %s: files included more than %d levels deep "
                  "(does a file include itself?)",
                  myname, path, MATCH_LIST_MAX_FILE_DEPTH);
    VSTREAM *fp = vstream_fopen(path, O_RDONLY, 0);
    if (fp == nullptr) {
        // Not an error here, in services and commands alike: every test
        // that reaches this pattern fails with a lookup error.
        VSTRING *key = vstring_alloc(100);
        // The polarity is not stored: a failed lookup makes match_list_match() return 0 whatever
        // the sign.
        vstring_sprintf(key, "%s:%s", DICT_TYPE_NOFILE, path);
        if (dict_handle(vstring_str(key)) == nullptr)
            dict_register(vstring_str(key),
                          dict_surrogate_quiet(DICT_TYPE_NOFILE, path, MATCH_OPEN_FLAGS,
                                               MATCH_DICT_FLAGS, "open file %s: %m", path));
        argv_add(patterns, vstring_str(key), static_cast<char *>(nullptr));
        vstring_free(key);
        return;
    }
    VSTRING *line = vstring_alloc(100);
    // Lines that begin with "#" are skipped whole. A "#" that starts a later word is left to
    // match_list_parse(), which warns and drops the rest of that line only.
    while (vstring_get_nonl(line, fp) != VSTREAM_EOF)
        if (vstring_str(line)[0] != '#')
            match_list_parse(patterns, vstring_str(line), match, depth + 1);
    if (vstream_fclose(fp) != 0) // also fails after a read error
        msg_fatal("%s: read file %s: %m", myname, path);
    vstring_free(line);
}

// Adds a table pattern; the table is opened and registered on first use.
void match_list_add_table(ARGV *patterns, const char *table, int match) {
    VSTRING *key = vstring_alloc(100);

    // A negated table is stored like "!probe:shared(0,lock|fold_fix)". With the open mode and
    // flags in the name, only tables opened in the same way share an entry.
    vstring_sprintf(key, "%s%s(%o,%s)", match ? "" : "!", table, MATCH_OPEN_FLAGS,
                    dict_flags_str(MATCH_DICT_FLAGS));
    // The registry name leaves out the "!", so plain and negated uses share one open table.
    const char *registry_name = vstring_str(key) + (match ? 0 : 1);
    if (dict_handle(registry_name) == nullptr)
        dict_register(registry_name, dict_open(table, MATCH_OPEN_FLAGS, MATCH_DICT_FLAGS));
    argv_add(patterns, vstring_str(key), static_cast<char *>(nullptr));
    vstring_free(key);
}

// Parses one text in place, starting with polarity init_match.
void match_list_parse(ARGV *patterns, char *string, int init_match, int depth) {
    const char *myname = "match_list_parse";
    char *bp = string;
    char *start;

    while ((start = mystrtok(&bp, MATCH_DELIM)) != nullptr) {
        // The rest of the text is dropped: "a #b c" yields only "a".
        if (*start == '#') {
            msg_warn("%s: comment at end of line is not supported: %s %s", myname, start, bp);
            break;
        }
        int match = init_match;
        // Each "!" flips the inherited polarity. In a file named with "!", init_match is 0, so
        // "!y" becomes 1 and is stored as plain "y".
        char *item = start;
        for (; *item == '!'; item++)
            match = !match;
        if (*item == 0)
            msg_fatal("%s: no pattern after '!'", myname);
        // The order matters: a path is tested first, so a file name that contains a colon is not
        // taken for a table.
        if (*item == '/')
            match_list_parse_file(patterns, item, match, depth);
        else if (is_table_pattern(item))
            match_list_add_table(patterns, item, match);
        else if (match)
            argv_add(patterns, item, static_cast<char *>(nullptr));
        else
            add_negated(patterns, item);
    }
}

// A lookup or pattern error: a warning under MATCH_FLAG_ERROR_RETURN, else
// the end of the process.
void match_error(MATCH_LIST *list, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void match_error(MATCH_LIST *list, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (list->flags & MATCH_FLAG_ERROR_RETURN)
        vmsg_warn(fmt, ap);
    else
        vmsg_fatal(fmt, ap);
    va_end(ap);
}

// The registered table of a stored table pattern.
DICT *match_table(const char *myname, const char *pattern) {
    // The pattern arrives without its "!" and is then the very name under which parsing registered
    // the table, so a miss is an internal error.
    DICT *dict = dict_handle(pattern);
    if (dict == nullptr)
        msg_panic("%s: unknown dictionary: %s", myname, pattern);
    return dict;
}

// Looks key up in dict: 1 found, 0 not found or failed (list->error set).
int match_table_lookup(MATCH_LIST *list, DICT *dict, const char *key) {
    // A null result means either "not found" or "failed"; dict->error tells the two apart.
    if (dict->lookup(dict, key) != nullptr)
        return 1;
    if (dict->error != DICT_ERR_NONE) {
        // Set before the report, since under MATCH_FLAG_ERROR_RETURN the call returns and
        // match_list_match() stops on this field.
        list->error = dict->error;
        match_error(list, "%s:%s: table lookup problem", dict->type, dict->name);
    }
    return 0;
}

} // namespace

// ---- Match operators ----

int match_string(MATCH_LIST *list, const char *string, const char *pattern) {
    const char *myname = "match_string";

    if (msg_verbose)
        msg_info("%s: %s ~? %s", myname, string, pattern);
    if (is_table_pattern(pattern))
        return match_table_lookup(list, match_table(myname, pattern), string);
    return fix_strcasecmp(string, pattern) == 0;
}

// Returns 1 for a match of the name or of a parent domain. A return of 0 with list->error set
// means that a table lookup failed.
int match_hostname(MATCH_LIST *list, const char *name, const char *pattern) {
    const char *myname = "match_hostname";
    bool implicit_parent = (list->flags & MATCH_FLAG_IMPLICIT_PARENT) != 0;

    if (msg_verbose)
        msg_info("%s: %s ~? %s", myname, name, pattern);

    // A table: the whole name, then, in fixed-string tables only, each
    // parent domain from the longest.
    if (is_table_pattern(pattern)) {
        DICT *dict = match_table(myname, pattern);
        const char *entry = name;
        for (;;) {
            int found = match_table_lookup(list, dict, entry);
            if (msg_verbose > 1)
                msg_info("%s: lookup %s:%s %s: %s", myname, dict->type, dict->name, entry,
                         found ? "found" : "notfound");
            if (found || list->error != 0)
                return found;
            // The test for an empty entry also keeps the search from entry + 1 below inside the
            // string.
            if ((dict->flags & DICT_FLAG_FIXED) == 0 || *entry == 0)
                return 0;
            // The next key starts at the next dot: "mail.example.com" is followed by
            // ".example.com" and ".com".
            if ((entry = strchr(entry + 1, '.')) == nullptr)
                return 0;
            // With implicit parents the dot is skipped, giving "example.com" and "com". A name
            // that ends in a dot would leave an empty key, which is not looked up.
            if (implicit_parent && *++entry == 0)
                return 0;
        }
    }

    if (fix_strcasecmp(name, pattern) == 0)
        return 1;

    // A parent domain: "example.com" (implicit) or ".example.com".
    size_t name_len = strlen(name);
    size_t pattern_len = strlen(pattern);
    if (implicit_parent) {
        // The length test comes first so that the index cannot wrap below zero. For
        // "badexample.com" and "example.com" the index is 14 - 11 - 1 = 2, a "d" and not a dot, so
        // there is no match.
        return name_len > pattern_len && name[name_len - pattern_len - 1] == '.' &&
               fix_strcasecmp(name + name_len - pattern_len, pattern) == 0;
    }
    // Here the dot is part of the pattern, so the suffix comparison itself ensures that the match
    // starts at a label boundary. "example.com" is shorter than ".example.com" and does not match.
    return pattern[0] == '.' && name_len > pattern_len &&
           fix_strcasecmp(name + name_len - pattern_len, pattern) == 0;
}

// Tries the pattern as a table, then as a literal address, then as a network. Only a pattern that
// looks like a network reaches the parser, so host names in a mixed list cause no error.
int match_hostaddr(MATCH_LIST *list, const char *addr, const char *pattern) {
    const char *myname = "match_hostaddr";

    if (msg_verbose)
        msg_info("%s: %s ~? %s", myname, addr, pattern);
    // A subject such as "unknown" is not an address and ends here, before a table is asked.
    if (addr[strspn(addr, "01234567890.abcdefABCDEF:")] != 0)
        return 0;

    if (is_table_pattern(pattern))
        return match_table_lookup(list, match_table(myname, pattern), addr);

    // Literal forms: "addr" and "[addr]".
    if (pattern[0] != '[') {
        if (fix_strcasecmp(addr, pattern) == 0)
            return 1;
    } else {
        size_t addr_len = strlen(addr);
        if (fix_strncasecmp(addr, pattern + 1, static_cast<ssize_t>(addr_len)) == 0 &&
            strcmp(pattern + 1 + addr_len, "]") == 0)
            return 1;
    }

    // Cheap rejections before the network pattern is parsed: no IPv4
    // against IPv6, no plain address, nothing outside the pattern syntax.
    bool addr_is_v6 = strchr(addr, ':') != nullptr;
    bool pattern_is_v6 = strchr(pattern, ':') != nullptr;
    if (addr_is_v6 != pattern_is_v6)
        return 0;
    if (pattern[strcspn(pattern, ":/")] == 0)
        return 0;
    if (pattern[strspn(pattern, "0123456789.")] == 0)
        return 0;
    // Other characters mean some other kind of pattern, which is a plain miss and not a syntax
    // error.
    if (pattern[strspn(pattern, "0123456789.abcdefABCDEF:[]/")] != 0)
        return 0;

    // The parser gets a writable copy, so the pattern stored in the list stays as it is for later
    // matches.
    char *saved_pattern = mystrdup(pattern);
    CIDR_MATCH match_info;
    VSTRING *err = cidr_match_parse(&match_info, saved_pattern, nullptr);
    myfree(saved_pattern);
    if (err != nullptr) {
        // A malformed network counts as an error, not as a miss, so the patterns after it are not
        // tried.
        list->error = DICT_ERR_RETRY;
        match_error(list, "%s", vstring_str(err));
        vstring_free(err);
        return 0;
    }
    return cidr_match_execute(&match_info, addr) != nullptr;
}

// ---- Lists ----

MATCH_LIST *match_list_init(int flags, const char *patterns, int match_count, ...) {
    // Wrong arguments are a mistake in the calling program and panic, while bad pattern text ends
    // in msg_fatal(). After match_count the caller passes that many operators; match_list_match()
    // later takes one string for each, in the same order.
    if ((flags & ~MATCH_FLAG_ALL) != 0)
        msg_panic("match_list_init: bad flags 0x%x", static_cast<unsigned>(flags));
    if (match_count < 1)
        msg_panic("match_list_init: bad match count %d", match_count);

    auto *list = static_cast<MATCH_LIST *>(mymalloc(sizeof(MATCH_LIST)));
    list->flags = flags;
    list->match_count = match_count;
    list->match_func = static_cast<MATCH_OPERATOR_FN *>(
        mymalloc(static_cast<ssize_t>(match_count * sizeof(MATCH_OPERATOR_FN))));
    list->match_args = static_cast<const char **>(
        mymalloc(static_cast<ssize_t>(match_count * sizeof(const char *))));
    va_list ap;
    va_start(ap, match_count);
    for (int i = 0; i < match_count; i++) {
        list->match_func[i] = va_arg(ap, MATCH_OPERATOR_FN);
        list->match_args[i] = nullptr;
    }
    va_end(ap);
    list->error = 0;
    list->patterns = argv_alloc(1);

    // Parsing changes its text in place, so it works on a copy of the caller's string.
    char *saved_patterns = mystrdup(patterns);
    match_list_parse(list->patterns, saved_patterns, 1, 0);
    myfree(saved_patterns);
    // match_list_match() walks the patterns up to this null pointer.
    argv_terminate(list->patterns);
    return list;
}

// The first pattern that matches decides: 1 if plain, 0 if negated. No match and an error also
// give 0, so a caller that needs the difference must look at list->error.
int match_list_match(MATCH_LIST *list, ...) {
    va_list ap;
    va_start(ap, list);
    // The subjects are kept in the list as bare pointers, so one list can serve only one match at
    // a time.
    for (int i = 0; i < list->match_count; i++)
        list->match_args[i] = va_arg(ap, const char *);
    va_end(ap);
    // Cleared on each call, so an error from an earlier match does not end this one.
    list->error = 0;

    for (char **cpp = list->patterns->argv; *cpp; cpp++) {
        const char *pattern = *cpp;
        int match = 1;
        for (; *pattern == '!'; pattern++)
            match = !match;
        // All operators see a pattern before the next pattern is tried, so list order outweighs
        // operator order.
        for (int i = 0; i < list->match_count; i++) {
            if (list->match_func[i](list, list->match_args[i], pattern))
                return match;
            // Stopping here keeps a later pattern from deciding when an earlier one could not be
            // checked.
            if (list->error != 0)
                return 0;
        }
    }
    if (msg_verbose)
        for (int i = 0; i < list->match_count; i++)
            msg_info("%s: %s: no match", "match_list_match", list->match_args[i]);
    return 0;
}

// The tables stay registered, because other lists may use them under the same name.
void match_list_free(MATCH_LIST *list) {
    argv_free(list->patterns);
    myfree(list->match_func);
    myfree(list->match_args);
    myfree(list);
}
