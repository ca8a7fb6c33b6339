// sane_basename.h - last component and directory part of a path, with
// the corner cases of empty paths, trailing slashes and slash-only paths
// decided once.
#pragma once

#include "vstring.h"

// The last path component: "." for a null or empty path, "/" for a path
// of slashes only; trailing slashes are ignored. Written into buf or, when
// buf is null, into a private buffer valid until the next call.
char *sane_basename(VSTRING *buf, const char *path);

// The directory part: "." when no slash is left after dropping trailing
// slashes, else the text before the last slash without the slashes that
// precede it, but at least the first byte ("/a" gives "/"). Buffer as for
// sane_basename().
char *sane_dirname(VSTRING *buf, const char *path);
