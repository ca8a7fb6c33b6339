// dict_cidr.cpp - the "cidr" table type.
#include "dict_cidr.h"

#include "cidr_match.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"
#include "readlline.h"
#include "stringops.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/stat.h>

namespace {

// Each entry owns value, a copy made in cidr_parse_line() and freed in dict_cidr_close().
struct DICT_CIDR_ENTRY {
    CIDR_MATCH cidr_info; // first: entries are chained through cidr_info.next
    char *value;
};

// dict comes first so that the DICT pointer handed to callers can be cast back to this struct.
// head is null when the file gave no usable rule.
struct DICT_CIDR {
    DICT dict;
    DICT_CIDR_ENTRY *head;
};

const char *dict_cidr_lookup(DICT *dict, const char *key) {
    auto *dp = reinterpret_cast<DICT_CIDR *>(dict);

    if (msg_verbose)
        msg_info("dict_cidr_lookup: %s: %s", dict->name, key);
    dict->error = DICT_ERR_NONE;
    // An empty table has no first entry whose address could be passed on. The string returned
    // belongs to the entry and lasts until the table is closed.
    CIDR_MATCH *found = dp->head ? cidr_match_execute(&dp->head->cidr_info, key) : nullptr;
    return found ? reinterpret_cast<DICT_CIDR_ENTRY *>(found)->value : nullptr;
}

void dict_cidr_close(DICT *dict) {
    auto *dp = reinterpret_cast<DICT_CIDR *>(dict);

    for (DICT_CIDR_ENTRY *entry = dp->head; entry != nullptr;) {
        // The link lies inside the entry, so it is read before the entry is freed.
        auto *next = reinterpret_cast<DICT_CIDR_ENTRY *>(entry->cidr_info.next);
        myfree(entry->value);
        myfree(entry);
        entry = next;
    }
    dict_free(dict);
}

// One "pattern whitespace result" line: a new entry, or null with the
// reason in why.
DICT_CIDR_ENTRY *cidr_parse_line(char *line, VSTRING *why) {
    char *pattern = line;
    char *value = pattern + strcspn(pattern, " \t\r\n\v\f");

    // A line without whitespace leaves value on the terminating null, and stepping past it would
    // read beyond the string. Such a line then fails below for want of a result.
    if (*value)
        *value++ = 0;
    while (ascii_isspace(static_cast<unsigned char>(*value)))
        value++;
    *trimblanks(value, 0) = 0;
    if (*pattern == 0) {
        vstring_strcpy(why, "no address pattern");
        return nullptr;
    }
    if (*value == 0) {
        vstring_strcpy(why, "no lookup result");
        return nullptr;
    }
    CIDR_MATCH info;
    // Parsing into a local first means a rejected pattern leaves nothing to free.
    if (cidr_match_parse(&info, pattern, why) != nullptr)
        return nullptr;
    auto *entry = static_cast<DICT_CIDR_ENTRY *>(mymalloc(sizeof(DICT_CIDR_ENTRY)));
    entry->cidr_info = info;
    entry->value = mystrdup(value);
    return entry;
}

void cidr_log_entry(const DICT_CIDR_ENTRY *entry) {
    MAI_HOSTADDR_STR hostaddr;

    if (inet_ntop(entry->cidr_info.addr_family, entry->cidr_info.net_bytes, hostaddr.buf,
                  sizeof(hostaddr.buf)) == nullptr)
        msg_fatal("inet_ntop: %m");
    msg_info("dict_cidr_open: add %s/%d %s", hostaddr.buf, entry->cidr_info.mask_shift,
             entry->value);
}

DICT_CIDR_ENTRY *cidr_read(VSTREAM *fp, const char *path) {
    VSTRING *line = vstring_alloc(100);
    VSTRING *why = vstring_alloc(100);
    CIDR_MATCH *list = nullptr;
    // tail points at the link to fill next, first list and then the last entry's next, so the
    // chain keeps the order of the file.
    CIDR_MATCH **tail = &list;
    int lineno = 0;

    while (readlline(line, fp, &lineno)) {
        DICT_CIDR_ENTRY *entry = cidr_parse_line(vstring_str(line), why);
        if (entry == nullptr) {
            // A bad rule costs only itself; the rules after it are still loaded.
            msg_warn("cidr map %s, line %d: %s: skipping this rule", path, lineno,
                     vstring_str(why));
            continue;
        }
        if (msg_verbose)
            cidr_log_entry(entry);
        *tail = &entry->cidr_info;
        tail = &entry->cidr_info.next;
    }
    vstring_free(why);
    vstring_free(line);
    return reinterpret_cast<DICT_CIDR_ENTRY *>(list);
}

} // namespace

DICT *dict_cidr_open(const char *path, int open_flags, int dict_flags) {
    if ((open_flags & O_ACCMODE) != O_RDONLY)
        return dict_surrogate(DICT_TYPE_CIDR, path, open_flags, dict_flags,
                              "%s:%s map requires O_RDONLY access mode", DICT_TYPE_CIDR, path);
    VSTREAM *fp = vstream_fopen(path, O_RDONLY, 0);
    if (fp == nullptr)
        return dict_surrogate(DICT_TYPE_CIDR, path, open_flags, dict_flags, "open %s: %m", path);
    struct stat st;
    if (fstat(vstream_fileno(fp), &st) < 0)
        msg_fatal("fstat %s: %m", path);
    DICT_CIDR_ENTRY *head = cidr_read(fp, path);
    // A read error ends the loop in cidr_read() just as end of file does, so it is the close that
    // reports it, before a shortened table can be used.
    if (vstream_fclose(fp) != 0)
        msg_fatal("cidr map %s: read error: %m", path);

    auto *dp = reinterpret_cast<DICT_CIDR *>(dict_alloc(DICT_TYPE_CIDR, path, sizeof(DICT_CIDR)));
    dp->dict.lookup = dict_cidr_lookup;
    dp->dict.close = dict_cidr_close;
    dp->dict.flags = dict_flags | DICT_FLAG_PATTERN;
    dp->dict.owner.uid = st.st_uid;
    dp->dict.owner.status = st.st_uid != 0 ? DICT_OWNER_UNTRUSTED : DICT_OWNER_TRUSTED;
    dp->head = head;
    if (dict_flags & DICT_FLAG_DEBUG)
        return dict_debug(&dp->dict);
    return &dp->dict;
}
