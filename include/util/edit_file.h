// edit_file.h - replace a file in place under an exclusive lock.
//
// The new content is written to path + ".tmp" (created with permissions
// 0600, locked exclusively), which replaces path by a rename when the edit
// is closed. Concurrent editors of one file wait for the lock and then
// start over on a fresh temporary file, so each edit is applied whole.
#pragma once

#include <sys/types.h>

struct VSTREAM;

struct EDIT_FILE {
    char *final_path;  // the file to replace (owned copy)
    mode_t final_mode; // permissions of the installed file
    char *tmp_path;    // final_path + ".tmp" (owned)
    VSTREAM *tmp_fp;   // open, locked, empty stream on tmp_path
};

#define EDIT_FILE_SUFFIX ".tmp"

// flags are open flags (the truncate flag is ignored; the file is
// truncated once it is locked and verified). Waits for the lock. Returns
// an edit to finish with edit_file_close() or edit_file_cleanup(), or
// null with errno set when the temporary file cannot be opened.
EDIT_FILE *edit_file_open(const char *path, int flags, mode_t mode);

// Flushes, sets the final permissions, syncs and renames the temporary
// file over the final path, then frees the edit. Returns 0, or -1 with
// errno set after abandoning the edit as edit_file_cleanup() does.
int edit_file_close(EDIT_FILE *ep);

// Removes the temporary file, closes its stream and frees the edit.
void edit_file_cleanup(EDIT_FILE *ep);
