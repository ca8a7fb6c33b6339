// rename_noreplace.h - rename that never replaces an existing file.
#pragma once

// Gives from the name to, failing with EEXIST when to already exists
// (atomically, through renameat2() or, where the file system lacks it, a
// hard link followed by unlinking from). When a call reports failure
// although from is gone and to exists (a lost reply on a network file
// system), logs that and returns 0. Returns 0, or -1 with errno.
int rename_noreplace(const char *from, const char *to);
