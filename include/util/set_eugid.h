// set_eugid.h - switch privileges temporarily.
//
// Only the effective ids change, so a later call (for example
// set_eugid(0, 0)) switches back: the real and saved user ids stay with
// the super-user. Every failing step is fatal; errno is left unchanged.
#pragma once

#include <sys/types.h>

// Sets the effective group id to egid, the supplementary groups to egid
// alone and, unless euid is 0, the effective user id to euid.
void set_eugid(uid_t euid, gid_t egid);
