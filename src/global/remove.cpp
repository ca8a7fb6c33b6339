// remove.cpp - remove a file, or keep it aside when dont_remove is set.
#include "remove.h"

#include "mail_params.h"
#include "mail_queue.h"
#include "rename_noreplace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int REMOVE(const char *path) {
    if (!var_dont_remove)
        return remove(path);

    const char *slash = strrchr(path, '/');
    std::string saved = std::string(MAIL_QUEUE_SAVED "/") + (slash ? slash + 1 : path);
    // Picking a free name first and renaming later would replace a file
    // that took the name in between: let the rename itself refuse.
    for (;;) {
        if (rename_noreplace(path, saved.c_str()) == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
        saved += '+';
    }
}
