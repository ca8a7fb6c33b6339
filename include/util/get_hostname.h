// get_hostname.h - this machine's host name.
#pragma once

// The host name, computed once and cached for the life of the process. A
// failed lookup, or a name that is not a valid host name, is fatal.
const char *get_hostname(void);
