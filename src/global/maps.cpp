// maps.cpp - ordered lists of lookup tables.
#include "maps.h"

#include "dict.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstring.h"

#include <fcntl.h>

namespace {

constexpr char maps_separators[] = " \t,\r\n";

} // namespace

// Turns the list into registry names, kept in list order in maps->argv. For example, "texthash:x"
// with the debug flag is stored as "texthash:x(0,debug)". A name that is already registered reuses
// its open table.
MAPS *maps_create(const char *title, const char *map_names, int dict_flags) {
    MAPS *maps = static_cast<MAPS *>(mymalloc(sizeof(*maps)));
    maps->title = mystrdup(title);
    maps->argv = argv_alloc(2);
    maps->error = 0;

    char *buf = mystrdup(map_names);
    // mystrtok() moves bufp along, so buf keeps the start of the copy for myfree().
    char *bufp = buf;
    VSTRING *reg_name = vstring_alloc(100);
    for (char *map_name; (map_name = mystrtok(&bufp, maps_separators)) != nullptr;) {
        // The flags are part of the name: the same table with other flags
        // is another open table.
        vstring_sprintf(reg_name, "%s(%o,%s)", map_name, static_cast<unsigned>(O_RDONLY),
                        dict_flags_str(dict_flags));
        DICT *dict = dict_handle(vstring_str(reg_name));
        if (dict == nullptr)
            dict = dict_open(map_name, O_RDONLY, dict_flags);
        // Extra flags on the table are fine, but each requested one must be present.
        if ((dict->flags & dict_flags) != dict_flags)
            msg_panic("maps_create: map %s has flags 0%o, want flags 0%o", map_name,
                      static_cast<unsigned>(dict->flags), static_cast<unsigned>(dict_flags));
        // Registers a table that was already open as well: each list entry holds one reference,
        // which maps_free() gives back.
        dict_register(vstring_str(reg_name), dict);
        argv_add(maps->argv, vstring_str(reg_name), static_cast<char *>(nullptr));
    }
    vstring_free(reg_name);
    myfree(buf);
    return maps;
}

// A null result means either not found or failed; maps->error is 0 in the first case and nonzero
// in the second.
const char *maps_find(MAPS *maps, const char *key, int flags) {
    const char *myname = "maps_find";

    maps->error = 0;
    // The error is reset before this test, so an empty key does not leave the result of an earlier
    // lookup behind.
    if (*key == 0)
        return nullptr;
    for (char **map_name = maps->argv->argv; *map_name; ++map_name) {
        DICT *dict = dict_handle(*map_name);
        if (dict == nullptr)
            msg_panic("%s: dictionary not found: %s", myname, *map_name);
        // One shared bit is enough: a table with only DICT_FLAG_FIXED passes a filter of
        // DICT_FLAG_FIXED | DICT_FLAG_PATTERN.
        if (flags != 0 && (dict->flags & flags) == 0)
            continue;
        const char *value = dict->lookup(dict, key);
        if (value != nullptr) {
            // An empty answer would read as "found" to some callers and as
            // "nothing" to others; refuse it rather than guess.
            if (*value == 0) {
                msg_warn("%s lookup of %s returns an empty string result", maps->title, key);
                msg_warn("%s should return NO RESULT in case of NOT FOUND", maps->title);
                maps->error = DICT_ERR_RETRY;
                return nullptr;
            }
            if (msg_verbose)
                msg_info("%s: %s: %s: %s = %s", myname, maps->title, *map_name, key,
                         dict_log_value(dict, value));
            return value;
        }
        // Going on after an error could return a later table's answer where the failed table,
        // which has precedence, holds a different one.
        if ((maps->error = dict->error) != 0) {
            msg_warn("%s:%s lookup error for \"%.100s\"", dict->type, dict->name, key);
            break;
        }
    }
    if (msg_verbose)
        msg_info("%s: %s: %s: %s", myname, maps->title, key,
                 maps->error ? "search aborted" : "not found");
    return nullptr;
}

// Unregisters by the names in argv, so argv must be freed after the loop. A table that another
// list still refers to stays open.
void maps_free(MAPS *maps) {
    for (char **map_name = maps->argv->argv; *map_name; ++map_name) {
        if (msg_verbose)
            msg_info("maps_free: %s", *map_name);
        dict_unregister(*map_name);
    }
    myfree(maps->title);
    argv_free(maps->argv);
    myfree(maps);
}
