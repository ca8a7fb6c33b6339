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

// The answer for a path without a last component ("." for a null or
// empty path, "/" for slashes only), or null after setting OUT: start and
// end of the last component, trailing slashes excluded.
const char *sane_split(const char *path, ssize_t *start, ssize_t *end) {
    if (path == nullptr || *path == 0)
        return ".";

    ssize_t len = static_cast<ssize_t>(strlen(path));
    while (len > 0 && path[len - 1] == '/')
        len--;
    if (len == 0)
        return "/";

    ssize_t slash = len;
    while (slash > 0 && path[slash - 1] != '/')
        slash--;
    *start = slash;
    *end = len;
    return nullptr;
}

} // namespace

char *sane_basename(VSTRING *buf, const char *path) {
    static VSTRING *private_buf;
    ssize_t start;
    ssize_t end;

    if (const char *fixed = sane_split(path, &start, &end))
        return sane_result(buf, &private_buf, fixed, 1);
    return sane_result(buf, &private_buf, path + start, end - start);
}

char *sane_dirname(VSTRING *buf, const char *path) {
    static VSTRING *private_buf;
    ssize_t start;
    ssize_t end;

    if (const char *fixed = sane_split(path, &start, &end))
        return sane_result(buf, &private_buf, fixed, 1);
    if (start == 0)
        return sane_result(buf, &private_buf, ".", 1);

    // path[start - 1] is the last slash; drop it and the slashes before it,
    // but keep the first byte so that "/a" yields "/".
    ssize_t len = start - 1;
    while (len > 1 && path[len - 1] == '/')
        len--;
    if (len == 0)
        len = 1;
    return sane_result(buf, &private_buf, path, len);
}
