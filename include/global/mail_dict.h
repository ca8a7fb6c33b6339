// mail_dict.h - the mail layer's own table types.
#pragma once

// Adds the "proxy" and "memcache" table types, in this order, to the
// registry of table types; every program calls it once at start (a second
// call is a panic).
void mail_dict_init(void);
