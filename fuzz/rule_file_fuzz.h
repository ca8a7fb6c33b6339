// rule_file_fuzz.h - what the dict_regexp, dict_pcre and dict_cidr targets
// share: the input is a table file, opened through the type's own open
// function, then looked up with each of its first lines, and their heads
// up to a "/" or blank, as keys. No lookup may fail.
#pragma once

#include "dict.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

inline void fuzz_rule_file(DICT_OPEN_FN open_fn, const uint8_t *data, size_t size) {
    // The open functions read a file by name: give them the input as one.
    int fd = memfd_create("rules", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    DICT *dict = open_fn(path.c_str(), O_RDONLY, DICT_FLAG_NONE);

    // Short keys: a backtracking expression may take a while on each.
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    for (int lines = 0; lines < 8 && start < input.size(); lines++) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(start, std::min<size_t>(end - start, 64));
        // The line, and its head (an address of a cidr line).
        for (const std::string &key : {line, line.substr(0, line.find_first_of("/ \t"))})
            if (dict->lookup(dict, key.c_str()) == nullptr && dict->error != DICT_ERR_NONE)
                abort();
        start = end + 1;
    }
    dict->close(dict);
    close(fd);
}
