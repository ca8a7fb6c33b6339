// header_body_checks.h - the administrator's header and body checks: each
// header or body line is looked up in a list of tables and the action found
// is applied (warn, inform, replace, prepend, ignore, or an action that the
// calling program adds).
//
// A check returns one of: the checked text itself (keep it), a new copy of
// replacement text (the caller frees it with myfree() and uses it
// instead), HBC_CHECKS_STAT_IGNORE (drop the header or line), or
// HBC_CHECKS_STAT_ERROR (a table lookup failed: the caller decides).
#pragma once

#include "header_opts.h"
#include "maps.h"
#include "vstring.h"

#include <sys/types.h>

// What the caller supplies, called with its context.
struct HBC_CALL_BACKS {
    // Logs an applied action ("warning", "info", "replace", "prepend");
    // where is "header" or "body", text the checked text, arg the
    // action's argument (possibly empty).
    void (*logger)(void *context, const char *action, const char *where, const char *text,
                   const char *arg);
    // Inserts a new header or body line; null when the caller cannot.
    void (*prepend)(void *context, int rec_type, const char *text, ssize_t len, off_t offset);
    // Asked first for every action; returns HBC_CHECKS_STAT_UNKNOWN for a
    // command it does not handle, else the result of the check. Null when
    // the caller adds no actions.
    char *(*extend)(void *context, const char *cmd, ssize_t cmd_len, const char *arg,
                    const char *where, const char *text, ssize_t len, off_t offset);
};

// One class of checks.
struct HBC_MAP_INFO {
    char *map_class; // the parameter that names the tables (owned), for messages
    MAPS *maps;      // null when the class has no tables
};

// Header checks use three classes, indexed by header class - 1 (primary,
// MIME, nested); body checks use the first only.
#define HBC_HEADER_SIZE 3
#define HBC_BODY_SIZE 1

struct HBC_CHECKS {
    const HBC_CALL_BACKS *call_backs;
    HBC_MAP_INFO map_info[HBC_HEADER_SIZE];
};

// Result markers, compared by address.
extern char hbc_checks_error[];
extern char hbc_checks_unknown[];

#define HBC_CHECKS_STAT_IGNORE (static_cast<char *>(nullptr))
#define HBC_CHECKS_STAT_ERROR (&hbc_checks_error[0])
#define HBC_CHECKS_STAT_UNKNOWN (&hbc_checks_unknown[0])

// Header checks of the three classes, each value a list of tables opened
// with the "lock" flag (an empty value: no checks of that class). Null
// when all three values are empty. call_backs must outlive the result,
// which is freed with hbc_header_checks_free().
HBC_CHECKS *
hbc_header_checks_create(const char *header_checks_name, const char *header_checks_value,
                         const char *mime_header_checks_name, const char *mime_header_checks_value,
                         const char *nested_header_checks_name,
                         const char *nested_header_checks_value, const HBC_CALL_BACKS *call_backs);

// Body checks; null when the value is empty. Freed with
// hbc_body_checks_free().
HBC_CHECKS *hbc_body_checks_create(const char *body_checks_name, const char *body_checks_value,
                                   const HBC_CALL_BACKS *call_backs);

// Checks one complete header (name, colon and value, folded lines joined
// by newlines) of header_class (1 primary, 2 body part, 3 nested message).
// A known MIME header (hdr_opts with HDR_BIT_MIME) is checked as class 2,
// wherever it occurs. offset is passed to the prepend callback.
char *hbc_header_checks(void *context, HBC_CHECKS *hbc, int header_class,
                        const HEADER_OPTS *hdr_opts, VSTRING *header, off_t offset);

// Checks one body line of len bytes, NUL-terminated at line[len].
char *hbc_body_checks(void *context, HBC_CHECKS *hbc, char *line, ssize_t len, off_t offset);

// Frees the tables of the first len classes and the structure.
void _hbc_checks_free(HBC_CHECKS *hbc, ssize_t len);

#define hbc_header_checks_free(hbc) _hbc_checks_free((hbc), HBC_HEADER_SIZE)
#define hbc_body_checks_free(hbc) _hbc_checks_free((hbc), HBC_BODY_SIZE)
