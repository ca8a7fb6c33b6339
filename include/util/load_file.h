// load_file.h - read a file that may still be being written.
#pragma once

struct VSTREAM;

typedef void (*LOAD_FILE_FN)(VSTREAM *stream, void *context);

// Calls action on a stream open for reading path, and again (after a
// pause of 0.3 second) while the file's modification time shows that it
// may have changed during the read. The action must start from scratch on
// each call. Failures to open, read or inspect the file are fatal.
void load_file(const char *path, LOAD_FILE_FN action, void *context);
