// mail_version.h - the release this mail system was built from, and the
// check that a program runs with the library it was built with.
#pragma once

// The library's version (major.minor.patch) and release date (yyyymmdd).
#define DEF_MAIL_VERSION "0.1.0"
#define DEF_MAIL_RELEASE_DATE "20250601"

// A parsed version text: program-major.minor.patch, or
// program-major.minor-snapshot (patch then is -1).
struct MAIL_VERSION {
    char *program;
    int major;
    int minor;
    int patch;      // -1 for a snapshot
    char *snapshot; // null unless a snapshot
};

// The library's version string, DEF_MAIL_VERSION as the library was built.
const char *get_mail_version(void);

// Every program passes the DEF_MAIL_VERSION it was built with; a
// difference from the library's is logged as a warning, nothing more.
void check_mail_version(const char *version_string);

// A new MAIL_VERSION (free with mail_version_free()), or null with a
// static text in OUT: *why ("no program name", "missing major version",
// "missing minor version", "bad major version", "bad minor version",
// "bad patchlevel", "missing snapshot field").
MAIL_VERSION *mail_version_parse(const char *version_string, const char **why);
void mail_version_free(MAIL_VERSION *mp);
