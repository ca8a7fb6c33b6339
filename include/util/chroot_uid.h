// chroot_uid.h - optionally change the root directory and become a user.
#pragma once

// With root_dir (null for none): chroot() to it and change to "/". With
// user_name (null for none): take that user's primary group and all of its
// groups from the group database, and after the root change its user id.
// Every failing step is fatal.
void chroot_uid(const char *root_dir, const char *user_name);
