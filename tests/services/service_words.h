// service_words.h - the test services take their choices as words after
// the skeleton options (master.cf arguments): "solitary", "flow", ...
#pragma once

#include <cstring>

// True when word is one of the arguments.
inline bool service_word(int argc, char **argv, const char *word) {
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], word) == 0)
            return true;
    return false;
}

// The text after "name=" in the first argument that starts with it, or null.
inline const char *service_value(char **argv, const char *name) {
    size_t len = strlen(name);
    for (char **cp = argv; *cp; cp++)
        if (strncmp(*cp, name, len) == 0 && (*cp)[len] == '=')
            return *cp + len + 1;
    return nullptr;
}
