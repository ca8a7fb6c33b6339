// sane_rename.h - rename that sees through spurious errors.
#pragma once

// rename(from, to). When it reports failure although from is gone and to
// exists (a lost reply on a network file system), logs that and returns 0.
// Otherwise returns the result of rename() with its errno.
int sane_rename(const char *from, const char *to);
