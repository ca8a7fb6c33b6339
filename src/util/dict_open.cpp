// dict_open.cpp - the registry of table types and opening "type:name".
#include "dict.h"
#include "dict_cidr.h"
#include "dict_dbm.h"
#include "dict_env.h"
#include "dict_fail.h"
#include "dict_ht.h"
#include "dict_nis.h"
#include "dict_nisplus.h"
#include "dict_pcre.h"
#include "dict_regexp.h"
#include "dict_static.h"
#include "dict_tcp.h"
#include "dict_thash.h"
#include "dict_unix.h"
#include "htable.h"
#include "msg.h"
#include "myflock.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cstdlib>
#include <cstring>

int dict_allow_surrogate = 0;

namespace {

struct DICT_OPEN_INFO {
    const char *type;
    DICT_OPEN_FN open;
};

// The built-in types. The other file and server types add their rows here
// as they are built; until then naming one yields a surrogate.
constexpr DICT_OPEN_INFO dict_open_info[] = {
    {.type = DICT_TYPE_ENVIRON, .open = dict_env_open},
    {.type = DICT_TYPE_HT, .open = dict_ht_open},
    {.type = DICT_TYPE_UNIX, .open = dict_unix_open},
    {.type = DICT_TYPE_TCP, .open = dict_tcp_open},
    {.type = DICT_TYPE_DBM, .open = dict_dbm_open},
    {.type = DICT_TYPE_NIS, .open = dict_nis_open},
    {.type = DICT_TYPE_NISPLUS, .open = dict_nisplus_open},
    {.type = DICT_TYPE_PCRE, .open = dict_pcre_open},
    {.type = DICT_TYPE_REGEXP, .open = dict_regexp_open},
    {.type = DICT_TYPE_STATIC, .open = dict_static_open},
    {.type = DICT_TYPE_CIDR, .open = dict_cidr_open},
    {.type = DICT_TYPE_THASH, .open = dict_thash_open},
    {.type = DICT_TYPE_FAIL, .open = dict_fail_open},
};

HTABLE *dict_open_hash;

void dict_open_init() {
    if (dict_open_hash != nullptr)
        msg_panic("%s: multiple initialization", "dict_open_init");
    dict_open_hash = htable_create(10);
    for (const DICT_OPEN_INFO &info : dict_open_info)
        htable_enter(dict_open_hash, info.type, const_cast<DICT_OPEN_INFO *>(&info));
}

void dict_open_need_init() {
    if (dict_open_hash == nullptr)
        dict_open_init();
}

} // namespace

DICT *dict_open(const char *table_name, int open_flags, int dict_flags) {
    char *saved_table_name = mystrdup(table_name);
    char *dict_name = split_at(saved_table_name, ':');

    if (dict_name == nullptr)
        msg_fatal("open dictionary: expecting \"type:name\" form instead of \"%s\"", table_name);
    DICT *dict = dict_open3(saved_table_name, dict_name, open_flags, dict_flags);
    myfree(saved_table_name);
    return dict;
}

DICT *dict_open3(const char *dict_type, const char *dict_name, int open_flags, int dict_flags) {
    const char *myname = "dict_open";

    if (*dict_type == 0 || *dict_name == 0)
        msg_fatal("open dictionary: expecting \"type:name\" form instead of \"%s:%s\"", dict_type,
                  dict_name);
    dict_open_need_init();

    // A secret table is never wrapped by the logging wrapper, whatever
    // the administrator asked for.
    if ((dict_flags & DICT_FLAG_SECRET) && (dict_flags & DICT_FLAG_DEBUG)) {
        msg_warn("%s:%s: table holds secrets -- ignoring the \"debug\" flag", dict_type, dict_name);
        dict_flags &= ~DICT_FLAG_DEBUG;
    }

    auto *info = static_cast<DICT_OPEN_INFO *>(htable_find(dict_open_hash, dict_type));
    if (info == nullptr)
        return dict_surrogate(dict_type, dict_name, open_flags, dict_flags,
                              "unsupported dictionary type: %s", dict_type);
    DICT *dict = info->open(dict_name, open_flags, dict_flags);
    if (dict == nullptr)
        return dict_surrogate(dict_type, dict_name, open_flags, dict_flags, "cannot open %s:%s: %m",
                              dict_type, dict_name);
    if (msg_verbose)
        msg_info("%s: %s:%s", myname, dict_type, dict_name);

    // The open lock is held until the table is closed.
    if (dict->lock_fd >= 0 && (dict_flags & DICT_FLAG_OPEN_LOCK) != 0) {
        if (dict_flags & DICT_FLAG_LOCK)
            msg_panic("%s: attempt to open %s:%s with both \"open\" lock and \"access\" lock",
                      myname, dict_type, dict_name);
        if (myflock(dict->lock_fd, MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE | MYFLOCK_NOWAIT) < 0)
            msg_fatal("%s:%s: unable to get exclusive lock: %m", dict_type, dict_name);
    }
    return dict;
}

void dict_open_register(const char *type, DICT_OPEN_FN open) {
    dict_open_need_init();
    if (htable_find(dict_open_hash, type) != nullptr)
        msg_panic("%s: dictionary type exists: %s", "dict_open_register", type);
    auto *info = static_cast<DICT_OPEN_INFO *>(mymalloc(sizeof(DICT_OPEN_INFO)));
    HTABLE_INFO *entry = htable_enter(dict_open_hash, type, info);
    info->type = entry->key;
    info->open = open;
}

ARGV *dict_mapnames(void) {
    dict_open_need_init();
    ARGV *mapnames = argv_alloc(dict_open_hash->used + 1);
    HTABLE_INFO **list = htable_list(dict_open_hash);

    for (HTABLE_INFO **ht = list; *ht; ht++)
        argv_add(mapnames, (*ht)->key, static_cast<char *>(nullptr));
    myfree(list);
    qsort(mapnames->argv, static_cast<size_t>(mapnames->argc), sizeof(mapnames->argv[0]),
          [](const void *a, const void *b) {
              return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
          });
    argv_terminate(mapnames);
    return mapnames;
}
