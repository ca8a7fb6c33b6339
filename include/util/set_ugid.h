// set_ugid.h - drop privileges permanently.
//
// The process must have super-user rights (real, effective or saved).
// Every failing step is fatal: the process never continues with rights
// other than those it asked for. errno is left unchanged.
#pragma once

#include <sys/types.h>

// Sets the real, effective and saved user and group ids to uid and gid,
// with gid as the only supplementary group.
void set_ugid(uid_t uid, gid_t gid);
