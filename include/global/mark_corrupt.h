// mark_corrupt.h - set a damaged queue file aside.
#pragma once

struct VSTREAM;

// Logs "corrupted queue file" and gives the open queue file mode 0400, as
// the mail owner, so that queue scans skip it from now on. A failing mode
// change is fatal. Returns -1, for callers that report the damage as an
// error.
int mark_corrupt(VSTREAM *stream);
