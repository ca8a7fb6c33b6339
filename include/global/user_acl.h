// user_acl.h - may a local user run a command?
#pragma once

#include <sys/types.h>

// Null when the login name of uid matches the string match list acl (a
// list that begins with "static:" lets everybody through without a
// password lookup); otherwise the login name, or "unknown" when uid has no
// password entry, in a buffer of the function's own valid until its next
// call. A table error in the list is fatal.
const char *check_user_acl_byuid(const char *acl, uid_t uid);
