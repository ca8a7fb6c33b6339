// username.h - the login name of the real user.
#pragma once

// The login name of the real user id, or a null pointer when the password
// database has no entry. The text belongs to the password database
// routines and is valid until their next call.
const char *username(void);
