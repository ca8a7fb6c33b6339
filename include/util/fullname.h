// fullname.h - the full name of the real user.
#pragma once

// The value of NAME when safe_getenv() finds it; otherwise the comment
// (GECOS) field of the real user's password entry up to the first ",", ";"
// or "%", with each "&" replaced by the login name with its first letter
// in upper case. A null pointer when there is no password entry. The text
// lives in a buffer of fullname's own, overwritten by the next call.
const char *fullname(void);
