// dict.cpp - the registry of open tables shared by name, operations by
// registry name, parameter-file loading, $name expansion over a table,
// change detection and the flag words.
#include "dict.h"

#include "dict_ht.h"
#include "doze.h"
#include "htable.h"
#include "mac_expand.h"
#include "msg.h"
#include "mymalloc.h"
#include "readlline.h"
#include "stringops.h"

#include <cstring>
#include <ctime>
#include <functional>
#include <sys/stat.h>

// The entry with the null name ends the list, so new flags go above it.
const NAME_MASK dict_mask[] = {
    {.name = "warn_dup", .mask = DICT_FLAG_WARN_DUP},
    {.name = "ignore_dup", .mask = DICT_FLAG_IGNORE_DUP},
    {.name = "try0null", .mask = DICT_FLAG_TRY0NULL},
    {.name = "try1null", .mask = DICT_FLAG_TRY1NULL},
    {.name = "fixed", .mask = DICT_FLAG_FIXED},
    {.name = "pattern", .mask = DICT_FLAG_PATTERN},
    {.name = "lock", .mask = DICT_FLAG_LOCK},
    {.name = "replace", .mask = DICT_FLAG_REPLACE},
    {.name = "sync_update", .mask = DICT_FLAG_SYNC_UPDATE},
    {.name = "debug", .mask = DICT_FLAG_DEBUG},
    {.name = "no_regsub", .mask = DICT_FLAG_NO_REGSUB},
    {.name = "no_proxy", .mask = DICT_FLAG_NO_PROXY},
    {.name = "no_unauth", .mask = DICT_FLAG_NO_UNAUTH},
    {.name = "fold_fix", .mask = DICT_FLAG_FOLD_FIX},
    {.name = "fold_mul", .mask = DICT_FLAG_FOLD_MUL},
    {.name = "open_lock", .mask = DICT_FLAG_OPEN_LOCK},
    {.name = "secret", .mask = DICT_FLAG_SECRET},
    {.name = nullptr, .mask = 0},
};

namespace {

// The refcount is the number of dict_register() calls that dict_unregister() has not yet matched;
// it does not count users of the DICT pointer.
struct DICT_NODE {
    DICT *dict;
    int refcount;
};

// Null until the first registration, so code that reads it directly has to test it first.
HTABLE *dict_table;

DICT_NODE *dict_node(const char *name) {
    return dict_table ? static_cast<DICT_NODE *>(htable_find(dict_table, name)) : nullptr;
}

// The registry owns its tables: the table is closed together with its node, and DICT pointers
// obtained from dict_handle() are dead from then on.
void dict_node_free(void *ptr) {
    auto *node = static_cast<DICT_NODE *>(ptr);
    node->dict->close(node->dict);
    myfree(node);
}

// The table under name, or a new "internal" table registered there.
DICT *dict_find_or_create(const char *name) {
    if (DICT_NODE *node = dict_node(name))
        return node->dict;
    // Registration gives the new table a reference count of 1, so one dict_unregister() closes it
    // again.
    DICT *dict = dict_ht_open(name, O_CREAT | O_RDWR, DICT_FLAG_NONE);
    dict_register(name, dict);
    return dict;
}

// The status depends on the owner alone: uid 0 gives DICT_OWNER_TRUSTED and any other uid
// DICT_OWNER_UNTRUSTED. The file's mode bits play no part.
void set_owner_from(DICT *dict, const struct stat &st) {
    dict->owner.uid = st.st_uid;
    dict->owner.status = st.st_uid != 0 ? DICT_OWNER_UNTRUSTED : DICT_OWNER_TRUSTED;
}

// Stores the name = value lines of fp into dict; the file's owner becomes
// the table's.
void load_lines(DICT *dict, VSTREAM *fp) {
    const char *path = VSTREAM_PATH(fp);
    struct stat st;
    // Asking the open descriptor rather than the path gives the owner of the file that is really
    // being read, even if the path is replaced meanwhile.
    if (fstat(vstream_fileno(fp), &st) < 0)
        msg_fatal("fstat %s: %m", path);

    VSTRING *buf = vstring_alloc(100);
    int lineno = 0;
    while (readlline(buf, fp, &lineno)) {
        char *member;
        char *val;
        // The line is split in place: member and val point into buf, so they have to be stored
        // before the next readlline() overwrites them.
        if (const char *err = split_nameval(vstring_str(buf), &member, &val))
            msg_fatal("%s, line %d: %s: \"%s\"", path, lineno, err, vstring_str(buf));
        if (msg_verbose > 1)
            msg_info("%s: %s = %s", "dict_load_fp", member, val);
        if (dict->update(dict, member, val) != 0)
            msg_fatal("%s, line %d: unable to update %s:%s", path, lineno, dict->type, dict->name);
    }
    vstring_free(buf);
    set_owner_from(dict, st);
}

// Copies every entry of an internal table into the table under name.
void copy_entries(DICT *from, const char *name) {
    // This comes before the loop, so that even a file without any parameters leaves a registered,
    // empty table under name.
    DICT *to = dict_find_or_create(name);
    const char *key;
    const char *value;

    // Entries are added or updated but not removed: what the target held before and the source
    // lacks stays there.
    for (int func = DICT_SEQ_FUN_FIRST; from->sequence(from, func, &key, &value) == 0;
         func = DICT_SEQ_FUN_NEXT)
        if (to->update(to, key, value) != 0)
            msg_fatal("unable to update %s:%s", to->type, to->name);
    // Updates leave the owner alone, so the file owner that load_lines() recorded has to be
    // carried over separately.
    to->owner = from->owner;
}

} // namespace

// ---- Registry ----

void dict_register(const char *name, DICT *dict) {
    // The same table may be registered under its name repeatedly, and each call adds a reference;
    // a different table under a taken name is fatal. Two registrations bring the count to 2, the
    // first dict_unregister() makes it 1, and the second closes the table.
    if (dict_table == nullptr)
        dict_table = htable_create(0);
    DICT_NODE *node = dict_node(name);
    if (node == nullptr) {
        node = static_cast<DICT_NODE *>(mymalloc(sizeof(*node)));
        node->dict = dict;
        node->refcount = 0;
        htable_enter(dict_table, name, node);
    } else if (node->dict != dict) {
        msg_fatal("%s: dictionary name exists: %s", "dict_register", name);
    }
    node->refcount++;
    if (msg_verbose > 1)
        msg_info("%s: %s %d", "dict_register", name, node->refcount);
}

void dict_unregister(const char *name) {
    DICT_NODE *node = dict_node(name);

    if (node == nullptr)
        msg_panic("non-existing dictionary: %s", name);
    if (msg_verbose > 1)
        msg_info("%s: %s %d", "dict_unregister", name, node->refcount);
    if (--node->refcount == 0)
        htable_delete(dict_table, name, dict_node_free);
}

// The caller borrows the table: no reference is added, so the pointer is good only while the name
// stays registered.
DICT *dict_handle(const char *name) {
    DICT_NODE *node = dict_node(name);
    return node ? node->dict : nullptr;
}

// Unlike lookup, delete and sequence, an update of an unknown name creates an internal table and
// registers it.
int dict_update(const char *name, const char *key, const char *value) {
    DICT *dict = dict_find_or_create(name);

    if (msg_verbose > 1)
        msg_info("%s: %s = %s", "dict_update", key, dict_log_value(dict, value));
    return dict->update(dict, key, value);
}

// A null result has three causes: no such table, no such key, or a failed lookup. Only the last
// one shows in dict_error(), which must be asked before another operation on the table changes the
// error.
const char *dict_lookup(const char *name, const char *key) {
    DICT_NODE *node = dict_node(name);
    if (node == nullptr)
        return nullptr;

    DICT *dict = node->dict;
    const char *value = dict->lookup(dict, key);
    if (msg_verbose > 1)
        msg_info("%s: %s = %s", "dict_lookup", key,
                 value         ? dict_log_value(dict, value)
                 : dict->error ? "(error)"
                               : "(notfound)");
    return value;
}

int dict_delete(const char *name, const char *key) {
    DICT_NODE *node = dict_node(name);

    if (msg_verbose > 1)
        msg_info("%s: delete %s", "dict_delete", key);
    // An unknown table gives the same DICT_STAT_FAIL that a table operation can return.
    return node ? node->dict->del(node->dict, key) : DICT_STAT_FAIL;
}

int dict_sequence(const char *name, int function, const char **key, const char **value) {
    DICT_NODE *node = dict_node(name);

    if (msg_verbose > 1)
        msg_info("%s: sequence func %d", "dict_sequence", function);
    return node ? node->dict->sequence(node->dict, function, key, value) : DICT_STAT_FAIL;
}

int dict_error(const char *name) {
    DICT_NODE *node = dict_node(name);
    // An unknown table counts as having no error, which agrees with dict_lookup() reporting it as
    // not found.
    return node ? node->dict->error : DICT_ERR_NONE;
}

void dict_walk(DICT_WALK_ACTION action, void *context) {
    if (dict_table == nullptr)
        return;
    // The list is an array of pointers to the registry's own entries. An action must therefore not
    // drop the last reference to a table that is still to be visited.
    HTABLE_INFO **list = htable_list(dict_table);
    for (HTABLE_INFO **ht = list; *ht; ht++)
        action((*ht)->key, static_cast<DICT_NODE *>((*ht)->value)->dict, context);
    myfree(list);
}

// ---- Change detection ----

const char *dict_changed_name(void) {
    const char *myname = "dict_changed_name";
    const char *status = nullptr;

    if (dict_table == nullptr)
        return nullptr;
    HTABLE_INFO **list = htable_list(dict_table);
    // Stops at the first changed table. The name it returns is the registry's key, which outlives
    // the list but not the registration.
    for (HTABLE_INFO **ht = list; status == nullptr && *ht; ht++) {
        const DICT *dict = static_cast<DICT_NODE *>((*ht)->value)->dict;
        // Tables without a file to watch, such as those that keep the initial -1 from
        // dict_alloc(), cannot report a change.
        if (dict->stat_fd < 0)
            continue;
        if (dict->mtime == 0)
            msg_warn("%s: table %s: null time stamp", myname, (*ht)->key);
        struct stat st;
        if (fstat(dict->stat_fd, &st) < 0)
            msg_fatal("%s: fstat: %m", myname);
        // Any difference counts, also an older time, since a restored file may carry one. A link
        // count of zero means that the file was deleted or replaced by a rename while the table
        // kept the old one open.
        if (st.st_mtime != dict->mtime || st.st_nlink == 0)
            status = (*ht)->key;
    }
    myfree(list);
    return status;
}

int dict_changed(void) {
    return dict_changed_name() != nullptr;
}

// ---- Parameter files ----

void dict_load_fp(const char *name, VSTREAM *fp) {
    load_lines(dict_find_or_create(name), fp);
}

int dict_load_file_xt(const char *name, const char *path) {
    // A file modified within the second before a pass began, or during
    // it, may still be being written: read it again after a pause. Each
    // pass goes into a scratch table and only the last one reaches the
    // table under name, so a parameter that disappeared from the file
    // between passes does not survive.
    DICT *pass = nullptr;
    // Becomes 0 when any open fails, including one in a later pass; the parameters from the pass
    // before it are then still copied to the table.
    int loaded = 1;
    time_t before = time(nullptr);

    for (;;) {
        VSTREAM *fp = vstream_fopen(path, O_RDONLY, 0);
        if (fp == nullptr) {
            loaded = 0;
            break;
        }
        if (pass)
            pass->close(pass);
        // The scratch table bears the final name for messages only; it is not registered, so it is
        // closed directly instead of through dict_unregister().
        pass = dict_ht_open(name, O_CREAT | O_RDWR, DICT_FLAG_NONE);
        load_lines(pass, fp);
        struct stat st;
        if (fstat(vstream_fileno(fp), &st) < 0)
            msg_fatal("fstat %s: %m", path);
        if (vstream_fclose(fp) != 0) // also fails after a read error
            msg_fatal("read %s: %m", path);
        time_t after = time(nullptr);
        // With before and after both 1000, a file time of 998 ends the loop, while 999 and 1000
        // ask for another pass. A time of 1001 lies in the future and also ends it, as waiting for
        // the clock to catch up could take forever.
        if (st.st_mtime < before - 1 || st.st_mtime > after)
            break;
        if (msg_verbose > 1)
            msg_info("pausing to let %s cool down", path);
        doze(300000);
        // The next pass is judged from the end of this one, so a file that is left alone soon
        // falls outside the window.
        before = after;
    }
    if (pass) {
        copy_entries(pass, name);
        pass->close(pass);
    }
    return loaded;
}

// ---- Expansion ----

namespace {

const char *dict_eval_lookup(const char *key, int, void *context) {
    const char *dict_name = static_cast<const char *>(context);
    DICT *dict = dict_handle(dict_name);
    if (dict == nullptr)
        return nullptr;
    const char *value = dict->lookup(dict, key);
    // A failed lookup must not pass for an undefined name, which would silently change the
    // expanded text.
    if (value == nullptr && dict->error != DICT_ERR_NONE)
        msg_fatal("dictionary %s: lookup %s: operation failed", dict_name, key);
    return value;
}

} // namespace

// The result is in a static buffer that the next call overwrites. Callers that need two results at
// once have to copy the first.
const char *dict_eval(const char *name, const char *text, int recursive) {
    static VSTRING *buf;
    const char *myname = "dict_eval";

    if (buf == nullptr)
        buf = vstring_alloc(10);
    // The result of an earlier call lives in buf, which the expansion
    // overwrites (and may move) while it still reads the text: copy it.
    char *saved_text = nullptr;
    const char *start = vstring_str(buf);
    // The std::less forms give a defined order even for pointers into unrelated objects, where the
    // built-in operators do not promise one.
    if (std::less_equal<const char *>()(start, text) &&
        std::less<const char *>()(text, start + buf->vbuf.len))
        text = saved_text = mystrdup(text);
    int status = mac_expand(buf, text, recursive ? MAC_EXP_FLAG_NESTED : MAC_EXP_FLAG_NONE, nullptr,
                            dict_eval_lookup, const_cast<char *>(name));
    if (status & MAC_PARSE_FAILED)
        msg_fatal("dictionary %s: macro processing error", name);
    if (msg_verbose > 1) {
        if (strcmp(text, vstring_str(buf)) != 0)
            msg_info("%s: expand %s -> %s", myname, text, vstring_str(buf));
        else
            msg_info("%s: const  %s", myname, text);
    }
    if (saved_text)
        myfree(saved_text);
    return vstring_str(buf);
}

// ---- Flag words ----

const char *dict_flags_str(int dict_flags) {
    // One buffer serves all calls, so a message that prints two sets of flags needs a copy of the
    // first.
    static VSTRING *buf;

    if (buf == nullptr)
        buf = vstring_alloc(1);
    return str_name_mask_opt(buf, "dictionary flags", dict_mask, dict_flags,
                             NAME_MASK_NUMBER | NAME_MASK_PIPE_DELIM);
}

// Messages that show a table's values go through here, so that tables with DICT_FLAG_SECRET do not
// leak them into the log.
const char *dict_log_value(const DICT *dict, const char *value) {
    return (dict->flags & DICT_FLAG_SECRET) ? "(secret)" : value;
}
