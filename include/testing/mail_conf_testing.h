// mail_conf_testing.h - helpers for the unit tests of the mail library:
// a main.cf in a temporary directory.
#pragma once

#include "mail_conf.h"
#include "test_support.h"

#include <cstdlib>
#include <pwd.h>
#include <string>

// Writes main.cf into dir, points MAIL_CONFIG at dir and loads it into an
// empty configuration table.
inline void load_main_cf(const temp_dir &dir, const std::string &text) {
    write_settled_file(dir.file("main.cf"), text);
    setenv("MAIL_CONFIG", dir.path().c_str(), 1);
    mail_conf_flush();
    mail_conf_suck();
}

// Whether the accounts that the start-up checks expect by default exist
// (.ci/create-users makes them).
inline bool default_accounts_exist() {
    return getpwnam("vantrel") != nullptr && getpwnam("nobody") != nullptr;
}
