// clean_env.cpp - replace the environment by a short list.
#include "clean_env.h"

#include "msg.h"
#include "safe.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

void clean_env(char *const *preserve_list) {
    // Collect copies first: emptying the environment may release the
    // storage that getenv() results point into.
    std::vector<std::pair<std::string, std::string>> keep;
    for (char *const *cpp = preserve_list; *cpp != nullptr; cpp++) {
        const char *entry = *cpp;
        if (const char *eq = strchr(entry, '='); eq != nullptr) {
            keep.emplace_back(std::string(entry, eq), std::string(eq + 1));
        } else if (const char *value = safe_getenv(entry); value != nullptr) {
            keep.emplace_back(entry, value);
        }
    }
    clearenv();
    for (const auto &[name, value] : keep)
        if (setenv(name.c_str(), value.c_str(), 1) < 0)
            msg_fatal("setenv(%s, %s): %m", name.c_str(), value.c_str());
}
