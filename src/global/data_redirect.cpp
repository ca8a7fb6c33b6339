// data_redirect.cpp - redirect writable table files into the data
// directory.
#include "data_redirect.h"

#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "sane_basename.h"

#include <cstring>
#include <sys/stat.h>

namespace {

// Only maps of these types are redirected. Names are compared exactly, including case.
const char *const file_based_types[] = {"hash", "btree", "dbm", "cdb", "sdbm", "dbz"};

bool is_file_based(const char *type) {
    for (const char *known : file_based_types)
        if (strcmp(type, known) == 0)
            return true;
    return false;
}

// True when input starts inside result's buffer, where writing the result would overwrite it
// before it is read.
bool clobbers(const VSTRING *result, const char *input) {
    return input >= vstring_str(result) && input < vstring_str(result) + result->vbuf.len;
}

// Appends path, or its redirected form, to result; kind and what name
// the request in the warnings.
void redirect_path(VSTRING *result, const char *kind, const char *what, const char *path) {
    VSTRING *dir = vstring_alloc(100);
    struct stat st;

    sane_dirname(dir, path);
    // The path stays as it is when its directory belongs to var_owner_uid, and also when the
    // directory cannot be examined.
    if (stat(vstring_str(dir), &st) < 0 || st.st_uid == var_owner_uid) {
        vstring_strcat(result, path);
    } else {
        msg_warn("request to update %s %s in non-%s directory %s", kind, what, VAR_MAIL_OWNER,
                 vstring_str(dir));
        msg_warn("redirecting the request to %s-owned %s %s", VAR_MAIL_OWNER, VAR_DATA_DIR,
                 var_data_dir);
        // Only the last component survives: with a data directory of /var/data, /etc/app/table
        // becomes /var/data/table.
        vstring_sprintf_append(result, "%s/%s", var_data_dir, sane_basename(nullptr, path));
    }
    vstring_free(dir);
}

} // namespace

char *data_redirect_file(VSTRING *result, const char *path) {
    if (clobbers(result, path))
        msg_panic("data_redirect_file: result clobbers input");
    // Emptied first, because redirect_path appends.
    VSTRING_RESET(result);
    VSTRING_TERMINATE(result);
    redirect_path(result, "file", path, path);
    return vstring_str(result);
}

// Splits at the first colon: "hash:/etc/app/table" has type hash and name /etc/app/table. Without
// a colon the whole text is the name and var_db_type supplies the type.
char *data_redirect_map(VSTRING *result, const char *map) {
    if (clobbers(result, map))
        msg_panic("data_redirect_map: result clobbers input");

    const char *colon = strchr(map, ':');
    // Both branches allocate, so one myfree fits either.
    char *type = colon ? mystrndup(map, colon - map) : mystrdup(var_db_type);
    const char *name = colon ? colon + 1 : map;

    vstring_sprintf(result, "%s:", type);
    if (is_file_based(type))
        redirect_path(result, "table", map, name);
    else
        vstring_strcat(result, name);
    myfree(type);
    return vstring_str(result);
}
