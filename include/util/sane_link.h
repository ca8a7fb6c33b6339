// sane_link.h - hard link that sees through spurious errors.
#pragma once

// link(from, to). When it reports failure although both names now refer
// to the same file (a lost reply on a network file system), logs that and
// returns 0. Otherwise returns the result of link() with its errno.
int sane_link(const char *from, const char *to);
