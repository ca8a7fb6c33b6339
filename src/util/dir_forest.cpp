// dir_forest.cpp - the hashed subdirectory prefix of a file name.
#include "dir_forest.h"

#include "msg.h"
#include "stringops.h"
#include "vstring.h"

// With a null buf the result sits in a static buffer that the next such call overwrites. "A1" at
// depth 3 gives "A/1/_/".
char *dir_forest(VSTRING *buf, const char *path, int depth) {
    static const char myname[] = "dir_forest";
    static VSTRING *private_buf;

    if (*path == 0)
        msg_panic("%s: empty path", myname);
    if (depth < 1)
        msg_panic("%s: depth %d", myname, depth);
    if (buf == nullptr) {
        if (private_buf == nullptr)
            private_buf = vstring_alloc(10);
        buf = private_buf;
    }
    VSTRING_RESET(buf);
    const char *cp = path;
    for (int level = 0; level < depth; level++) {
        // Stands in for each level beyond the end of a short name.
        int ch = '_';
        if (*cp != 0) {
            ch = (unsigned char)*cp++;
            // Only the first depth characters are checked, so "AB/C" passes at depth 2.
            if (!ascii_isprint(ch) || ch == '.' || ch == '/')
                msg_panic("%s: invalid pathname: %s", myname, path);
        }
        VSTRING_ADDCH(buf, ch);
        VSTRING_ADDCH(buf, '/');
    }
    VSTRING_TERMINATE(buf);
    if (msg_verbose > 1)
        msg_info("%s: %s -> %s", myname, path, vstring_str(buf));
    return vstring_str(buf);
}
