// mkmap.cpp - opening, filling and closing a table build.
#include "mkmap.h"

#include "dict_fail.h"
#include "dict_proxy.h"
#include "msg.h"
#include "mymalloc.h"
#include "sigdelay.h"

#include <cstring>

namespace {

constexpr MKMAP_OPEN_INFO mkmap_types[] = {
    {.type = "proxy", .before_open = mkmap_proxy_open},
    {.type = "dbm", .before_open = mkmap_dbm_open},
    {.type = "fail", .before_open = mkmap_fail_open},
};

MKMAP *mkmap_new(DICT_OPEN_FN open) {
    auto *mkmap = static_cast<MKMAP *>(mymalloc(sizeof(MKMAP)));
    *mkmap = MKMAP{.open = open, .dict = nullptr, .after_open = nullptr, .after_close = nullptr};
    return mkmap;
}

} // namespace

MKMAP *mkmap_proxy_open(const char *) {
    return mkmap_new(dict_proxy_open);
}

MKMAP *mkmap_fail_open(const char *) {
    return mkmap_new(dict_fail_open);
}

MKMAP *mkmap_open(const char *type, const char *path, int open_flags, int dict_flags) {
    const MKMAP_OPEN_INFO *info = nullptr;

    for (const MKMAP_OPEN_INFO &candidate : mkmap_types)
        if (strcmp(candidate.type, type) == 0)
            info = &candidate;
    if (info == nullptr)
        msg_fatal("unsupported map type: %s", type);
    if (msg_verbose)
        msg_info("open %s %s", type, path);
    MKMAP *mkmap = info->before_open(path);

    // An interrupted build would leave a table that looks complete and is
    // not: signals wait until the table is closed.
    sigdelay();
    mkmap->dict = mkmap->open(path, open_flags, dict_flags);
    // The build lock is the MKMAP's; the table's own per-access locking
    // and its change check are off while it is being written.
    mkmap->dict->lock_fd = -1;
    mkmap->dict->stat_fd = -1;
    mkmap->dict->flags |= DICT_FLAG_WARN_DUP;
    if (mkmap->after_open)
        mkmap->after_open(mkmap);
    return mkmap;
}

void mkmap_append(MKMAP *mkmap, const char *key, const char *value) {
    DICT *dict = mkmap->dict;

    if (dict->update(dict, key, value) != DICT_STAT_SUCCESS && dict->error != DICT_ERR_NONE)
        msg_fatal("%s:%s: update failed", dict->type, dict->name);
}

void mkmap_close(MKMAP *mkmap) {
    mkmap->dict->close(mkmap->dict);
    if (mkmap->after_close)
        mkmap->after_close(mkmap);
    sigresume();
    myfree(mkmap);
}
