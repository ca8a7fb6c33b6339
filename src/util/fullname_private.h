// fullname_private.h - the comment-field conversion behind fullname(),
// exposed for the unit test.
#pragma once

#include "vstring.h"

// Writes the name part of gecos (up to the first ",", ";" or "%", with "&"
// replaced by login with its first letter in upper case) into buf and
// returns its text.
const char *fullname_from_gecos(VSTRING *buf, const char *gecos, const char *login);
