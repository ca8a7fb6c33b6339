// sane_basename.cpp - path components without the surprises of the
// platform's basename()/dirname() (which may modify their argument).
#include "sane_basename.h"

#include <cstring>

namespace {

// Stores len bytes of text, terminated, into buf or the given private
// buffer (allocated on first use).
char *sane_result(VSTRING *buf, VSTRING **private_buf, const char *text, ssize_t len) {
    if (buf == nullptr) {
        if (*private_buf == nullptr)
            *private_buf = vstring_alloc(10);
        buf = *private_buf;
    }
    vstring_strncpy(buf, text, len);
    return vstring_str(buf);
}

// Length of path without its trailing slashes (0 for slashes only).
ssize_t sane_trimmed_len(const char *path) {
    ssize_t len = static_cast<ssize_t>(strlen(path));

    while (len > 0 && path[len - 1] == '/')
        len--;
    return len;
}

} // namespace

char *sane_basename(VSTRING *buf, const char *path) {
    static VSTRING *private_buf;

    if (path == nullptr || *path == 0)
        return sane_result(buf, &private_buf, ".", 1);

    ssize_t end = sane_trimmed_len(path);
    if (end == 0)
        return sane_result(buf, &private_buf, "/", 1);

    ssize_t start = end;
    while (start > 0 && path[start - 1] != '/')
        start--;
    return sane_result(buf, &private_buf, path + start, end - start);
}

char *sane_dirname(VSTRING *buf, const char *path) {
    static VSTRING *private_buf;

    if (path == nullptr || *path == 0)
        return sane_result(buf, &private_buf, ".", 1);

    ssize_t end = sane_trimmed_len(path);
    if (end == 0)
        return sane_result(buf, &private_buf, "/", 1);

    ssize_t slash = end;
    while (slash > 0 && path[slash - 1] != '/')
        slash--;
    if (slash == 0)
        return sane_result(buf, &private_buf, ".", 1);

    // path[slash - 1] is the last slash; drop it and the slashes before it,
    // but keep the first byte so that "/a" yields "/".
    ssize_t len = slash - 1;
    while (len > 1 && path[len - 1] == '/')
        len--;
    if (len == 0)
        len = 1;
    return sane_result(buf, &private_buf, path, len);
}
