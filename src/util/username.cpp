// username.cpp - the login name of the real user.
#include "username.h"

#include <pwd.h>
#include <unistd.h>

const char *username(void) {
    struct passwd *pwd = getpwuid(getuid());
    return pwd != nullptr ? pwd->pw_name : nullptr;
}
