// multictl_paths.cpp - directory values of new instances.
#include "multictl_paths.h"

#include "msg.h"
#include "mymalloc.h"

#include <string>

namespace {

// Stops at one character, so "/" and "///" both become "/", while "/a/b//" becomes "/a/b". An
// empty value stays empty.
std::string without_trailing_slashes(const char *value) {
    std::string path(value);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

char *multictl_path_setting(const char *arg, const char *value) {
    if (*value != '/')
        msg_fatal("Parameter setting '%s' is not an absolute path", arg);
    std::string path = without_trailing_slashes(value);
    // Tested after trimming, so that "///" is caught as well.
    if (path == "/")
        msg_fatal("Parameter setting '%s' is the root directory", arg);
    return mystrdup(path.c_str());
}

char *multictl_private_path(const char *param, const char *primary_value, const char *name) {
    if (name == nullptr || *name == 0)
        msg_fatal("Missing %s parameter value", param);
    if (*primary_value != '/')
        msg_fatal("Invalid default %s parameter value: '%s': specify an absolute pathname", param,
                  primary_value);
    std::string path = without_trailing_slashes(primary_value);
    // Cuts before the last slash: "/spool" leaves an empty parent, and adding "/" and the name
    // "vantrel-out" gives "/vantrel-out". A primary value of "/" ends the same way.
    std::string parent = path.substr(0, path.rfind('/'));
    return mystrdup((parent + "/" + name).c_str());
}
