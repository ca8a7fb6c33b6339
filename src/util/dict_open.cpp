// dict_open.cpp - the registry of table types and opening "type:name".
#include "dict.h"
#include "dict_cidr.h"
#include "dict_dbm.h"
#include "dict_env.h"
#include "dict_fail.h"
#include "dict_ht.h"
#include "dict_module.h"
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
#include <dlfcn.h>

int dict_allow_surrogate = 0;
const char *dict_module_dir;

namespace {

// A type is built in (open set) or loadable (module set): the code of a
// loadable type and the libraries it needs live in a shared object of the
// module directory, loaded when the first table of that type opens, so
// that a process which opens none maps none of them.
struct DICT_OPEN_INFO {
    const char *type;
    DICT_OPEN_FN open;
    const char *module; // file name in dict_module_dir, or nullptr
};

// The built-in types. The other file and server types add their rows here
// as they are built; until then naming one yields a surrogate.
DICT_OPEN_INFO dict_open_info[] = {
    {.type = DICT_TYPE_ENVIRON, .open = dict_env_open, .module = nullptr},
    {.type = DICT_TYPE_HT, .open = dict_ht_open, .module = nullptr},
    {.type = DICT_TYPE_UNIX, .open = dict_unix_open, .module = nullptr},
    {.type = DICT_TYPE_TCP, .open = dict_tcp_open, .module = nullptr},
    {.type = DICT_TYPE_DBM, .open = nullptr, .module = "dict_dbm.so"},
    {.type = DICT_TYPE_NIS, .open = nullptr, .module = "dict_nis.so"},
    {.type = DICT_TYPE_NISPLUS, .open = nullptr, .module = "dict_nisplus.so"},
    {.type = DICT_TYPE_PCRE, .open = nullptr, .module = "dict_pcre.so"},
    {.type = DICT_TYPE_REGEXP, .open = dict_regexp_open, .module = nullptr},
    {.type = DICT_TYPE_STATIC, .open = dict_static_open, .module = nullptr},
    {.type = DICT_TYPE_CIDR, .open = dict_cidr_open, .module = nullptr},
    {.type = DICT_TYPE_THASH, .open = dict_thash_open, .module = nullptr},
    {.type = DICT_TYPE_FAIL, .open = dict_fail_open, .module = nullptr},
};

// What the loadable modules call of this library beyond what the table
// code around dict_open() pulls into a program: named here so that every
// program that opens tables carries it (a module resolves these against
// the program that loads it).
[[gnu::used]] const void *const dict_module_imports[] = {
    reinterpret_cast<const void *>(&alldig),
};

HTABLE *dict_open_hash;

void dict_open_init() {
    if (dict_open_hash != nullptr)
        msg_panic("%s: multiple initialization", "dict_open_init");
    dict_open_hash = htable_create(10);
    for (DICT_OPEN_INFO &info : dict_open_info)
        htable_enter(dict_open_hash, info.type, &info);
}

void dict_open_need_init() {
    if (dict_open_hash == nullptr)
        dict_open_init();
}

// Loads the module of a loadable type once; the open function stays null
// after a failure, which is logged each time a table of that type opens.
DICT_OPEN_FN dict_module_load(DICT_OPEN_INFO *info) {
    if (info->open != nullptr || info->module == nullptr)
        return info->open;
    if (dict_module_dir == nullptr || *dict_module_dir == 0) {
        msg_warn("cannot load the %s table module: no module directory", info->type);
        return nullptr;
    }
    char *path = concatenate(dict_module_dir, "/", info->module, (char *)nullptr);
    // The handle stays open for the life of the process: tables of the
    // type may be open at any time.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    void *entry = handle ? dlsym(handle, DICT_MODULE_ENTRY) : nullptr;
    if (entry == nullptr) {
        const char *why = dlerror();
        msg_warn("cannot load the %s table module %s: %s", info->type, path,
                 why ? why : "no entry point");
        if (handle != nullptr)
            dlclose(handle);
    } else {
        info->open = reinterpret_cast<DICT_OPEN_FN>(entry);
    }
    myfree(path);
    return info->open;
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

    DICT_OPEN_FN open = dict_open_lookup(dict_type);
    if (open == nullptr)
        return dict_surrogate(dict_type, dict_name, open_flags, dict_flags,
                              "unsupported dictionary type: %s", dict_type);
    DICT *dict = open(dict_name, open_flags, dict_flags);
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
    if (auto *known = static_cast<DICT_OPEN_INFO *>(htable_find(dict_open_hash, type))) {
        if (known->module == nullptr || (known->open != nullptr && known->open != open))
            msg_panic("%s: dictionary type exists: %s", "dict_open_register", type);
        known->open = open;
        return;
    }
    auto *info = static_cast<DICT_OPEN_INFO *>(mymalloc(sizeof(DICT_OPEN_INFO)));
    HTABLE_INFO *entry = htable_enter(dict_open_hash, type, info);
    info->type = entry->key;
    info->open = open;
    info->module = nullptr;
}

void dict_open_load_modules(void) {
    dict_open_need_init();
    for (DICT_OPEN_INFO &info : dict_open_info)
        (void)dict_module_load(&info);
}

DICT_OPEN_FN dict_open_lookup(const char *type) {
    dict_open_need_init();
    auto *info = static_cast<DICT_OPEN_INFO *>(htable_find(dict_open_hash, type));
    return info ? dict_module_load(info) : nullptr;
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
