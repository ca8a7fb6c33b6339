// dict_thash.cpp - the "texthash" table type: a file of key and value
// lines, loaded into memory once at open and never reloaded.
#include "dict_thash.h"

#include "doze.h"
#include "htable.h"
#include "msg.h"
#include "mymalloc.h"
#include "readlline.h"
#include "stringops.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace {

// The DICT comes first, so a pointer to it and a pointer to the whole struct can be cast to each
// other. dict_alloc is given the larger size for that reason.
struct DICT_THASH {
    DICT dict;
    HTABLE *table;      // values owned
    HTABLE_INFO **info; // snapshot for sequencing, null until the first one
    // Points into info. It is null before the first FIRST and rests on the closing null entry once
    // the sequence has ended.
    HTABLE_INFO **cursor;
};

DICT_THASH *thash_of(DICT *dict) {
    return reinterpret_cast<DICT_THASH *>(dict);
}

// The result points at the value held by the table, so it must not be used after close. A key that
// is absent gives null with error still DICT_ERR_NONE.
const char *dict_thash_lookup(DICT *dict, const char *key) {
    dict->error = DICT_ERR_NONE;
    key = dict_fixed_key(dict, key);
    return static_cast<const char *>(htable_find(thash_of(dict)->table, key));
}

int dict_thash_sequence(DICT *dict, int function, const char **key, const char **value) {
    DICT_THASH *dp = thash_of(dict);

    dict->error = DICT_ERR_NONE;
    switch (function) {
    case DICT_SEQ_FUN_FIRST:
        // The table does not change after open, so one snapshot serves each later FIRST as well.
        if (dp->info == nullptr)
            dp->info = htable_list(dp->table);
        dp->cursor = dp->info;
        break;
    case DICT_SEQ_FUN_NEXT:
        // NEXT before any FIRST is the end of the sequence.
        if (dp->cursor != nullptr && *dp->cursor != nullptr)
            dp->cursor++;
        break;
    default:
        msg_panic("%s: invalid function: %d", "dict_thash_sequence", function);
    }
    if (dp->cursor != nullptr && *dp->cursor != nullptr) {
        *key = (*dp->cursor)->key;
        *value = static_cast<const char *>((*dp->cursor)->value);
        return DICT_STAT_SUCCESS;
    }
    *key = nullptr;
    *value = nullptr;
    return DICT_STAT_FAIL;
}

void dict_thash_close(DICT *dict) {
    DICT_THASH *dp = thash_of(dict);

    // The snapshot only points at entries that the table owns, so its array is freed by itself.
    // The dict goes last because dp is the same block of memory.
    htable_free(dp->table, myfree);
    if (dp->info)
        myfree(dp->info);
    dict_free(dict);
}

// Stores one "key whitespace value" line; bad lines are warnings.
void thash_add_line(HTABLE *table, const char *path, int lineno, char *line, int dict_flags) {
    char *key = line;
    // Without whitespace, value stops at the terminator and is empty, so the line is refused
    // below. "key   value with  blanks  " gives "key" and "value with  blanks": only the outer
    // blanks go.
    char *value = key + strcspn(key, " \t\r\n");
    if (*value)
        *value++ = 0;
    while (ascii_isspace(static_cast<unsigned char>(*value)))
        value++;
    *trimblanks(key, 0) = 0;
    *trimblanks(value, 0) = 0;

    if (*key == 0 || *value == 0) {
        msg_warn("%s, line %d: expected format: key whitespace value -- ignoring this line", path,
                 lineno);
        return;
    }
    // The key is not empty here, so the index cannot wrap. The entry is still stored, with the
    // colon as part of its key.
    if (key[strlen(key) - 1] == ':')
        msg_warn("%s, line %d: record is in \"key: value\" format; is this an alias file?", path,
                 lineno);
    // Folding comes before the search, so keys that differ only in case count as duplicates.
    if (dict_flags & DICT_FLAG_FOLD_FIX)
        lowercase(key);

    // For a duplicate the order of the tests matters: IGNORE_DUP wins over REPLACE, and both win
    // over WARN_DUP. With none of the three the process ends.
    HTABLE_INFO *ht = htable_locate(table, key);
    if (ht == nullptr) {
        htable_enter(table, key, mystrdup(value));
    } else if (dict_flags & DICT_FLAG_IGNORE_DUP) {
        // The first value stays.
    } else if (dict_flags & DICT_FLAG_REPLACE) {
        myfree(ht->value);
        ht->value = mystrdup(value);
    } else if (dict_flags & DICT_FLAG_WARN_DUP) {
        msg_warn("%s, line %d: duplicate entry: \"%s\"", path, lineno, key);
    } else {
        msg_fatal("%s, line %d: duplicate entry: \"%s\"", path, lineno, key);
    }
}

// One pass over the file: a new hash table of its lines.
HTABLE *thash_read(VSTREAM *fp, const char *path, int dict_flags) {
    HTABLE *table = htable_create(13);
    VSTRING *line_buffer = vstring_alloc(100);
    int lineno = 0;

    while (readlline(line_buffer, fp, &lineno))
        thash_add_line(table, path, lineno, vstring_str(line_buffer), dict_flags);
    vstring_free(line_buffer);
    return table;
}

} // namespace

DICT *dict_thash_open(const char *path, int open_flags, int dict_flags) {
    if ((open_flags & O_ACCMODE) != O_RDONLY)
        return dict_surrogate(DICT_TYPE_THASH, path, open_flags, dict_flags,
                              "%s:%s map requires O_RDONLY access mode", DICT_TYPE_THASH, path);

    // A file modified within the second before the read began, or during
    // it, may still be being written: read it again after a pause.
    HTABLE *table;
    struct stat st;
    time_t before = time(nullptr);
    for (;;) {
        VSTREAM *fp = vstream_fopen(path, O_RDONLY, 0);
        if (fp == nullptr)
            return dict_surrogate(DICT_TYPE_THASH, path, open_flags, dict_flags,
                                  "open database %s: %m", path);
        table = thash_read(fp, path, dict_flags);
        // Taken after the last line was read, so a change made during the read shows in the time.
        // It uses the open stream, so the owner also belongs to the file that was read.
        if (fstat(vstream_fileno(fp), &st) < 0)
            msg_fatal("fstat %s: %m", path);
        if (vstream_fclose(fp) != 0)
            msg_fatal("read %s: %m", path);
        // With before at 100, a time of 98 is accepted, while 99 up to after means another read. A
        // time later than after is accepted too, or a file dated in the future would keep the loop
        // running.
        time_t after = time(nullptr);
        if (st.st_mtime < before - 1 || st.st_mtime > after)
            break;
        // The next pass starts from an empty table, or lines seen twice would be duplicates and
        // removed lines would stay.
        htable_free(table, myfree);
        if (msg_verbose > 1)
            msg_info("pausing to let file %s cool down", path);
        doze(300000);
        before = after;
    }

    auto *dp =
        reinterpret_cast<DICT_THASH *>(dict_alloc(DICT_TYPE_THASH, path, sizeof(DICT_THASH)));
    dp->dict.lookup = dict_thash_lookup;
    dp->dict.sequence = dict_thash_sequence;
    dp->dict.close = dict_thash_close;
    // WARN_DUP is added only now. The read above used the caller's flags, so a duplicate is fatal
    // unless the caller chose otherwise.
    dp->dict.flags = dict_flags | DICT_FLAG_FIXED | DICT_FLAG_WARN_DUP;
    if (dict_flags & DICT_FLAG_FOLD_FIX)
        dp->dict.fold_buf = vstring_alloc(10);
    dp->dict.owner.uid = st.st_uid;
    dp->dict.owner.status = st.st_uid != 0 ? DICT_OWNER_UNTRUSTED : DICT_OWNER_TRUSTED;
    dp->table = table;
    dp->info = nullptr;
    dp->cursor = nullptr;
    if (dict_flags & DICT_FLAG_DEBUG)
        return dict_debug(&dp->dict);
    return &dp->dict;
}
