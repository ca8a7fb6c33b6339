// match_service.cpp - service name and type matching.
#include "match_service.h"

#include "msg.h"
#include "stringops.h"

#include <cstring>

ARGV *match_service_init(const char *patterns) {
    return argv_split(patterns, " ,\t\r\n");
}

// The array must end in a null pointer, which stops the loop.
ARGV *match_service_init_argv(char **patterns) {
    ARGV *list = argv_alloc(1);

    for (char **cpp = patterns; *cpp; cpp++)
        argv_add(list, *cpp, (char *)nullptr);
    argv_terminate(list);
    return list;
}

// The first equal pattern decides, so order matters: with "!pipe.unix unix", pipe.unix gives 0 and
// local.unix gives 1.
int match_service_match(ARGV *list, const char *name_type) {
    const char *myname = "match_service_match";

    // Comes before the format check, so an empty list accepts even a name without a type.
    if (list->argc == 0)
        return 0;

    // The last dot counts: "a.b.unix" has type "unix".
    const char *dot = strrchr(name_type, '.');
    if (dot == nullptr || dot[1] == 0)
        msg_panic("%s: malformed service: \"%s\"; need \"name.type\" format", myname, name_type);
    const char *type = dot + 1;

    for (char **cpp = list->argv; *cpp; cpp++) {
        const char *pattern = *cpp;
        int match = 1;

        if (msg_verbose)
            msg_info("%s: %s ~? %s", myname, name_type, pattern);
        // Each "!" flips the result, so "!!inet" matches like "inet".
        for (; *pattern == '!'; pattern++)
            match = !match;
        // A pattern with a dot is compared with the whole name, one without a dot with the type
        // alone.
        const char *subject = strchr(pattern, '.') ? name_type : type;
        if (fix_strcasecmp(subject, pattern) == 0) {
            if (msg_verbose)
                msg_info("%s: %s: found match", myname, name_type);
            return match;
        }
    }
    if (msg_verbose)
        msg_info("%s: %s: no match", myname, name_type);
    return 0;
}

void match_service_free(ARGV *list) {
    argv_free(list);
}
