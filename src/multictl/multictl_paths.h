// multictl_paths.h - the directory values of new instances: settings given
// on the command line, and the defaults next to the primary's directories.
#pragma once

// A parameter setting's value for arg (name=value): absolute, trailing
// slashes removed. Not absolute, or only slashes: fatal. The caller frees
// the result with myfree().
char *multictl_path_setting(const char *arg, const char *value);

// The default for a new instance's directory: the primary's value with its
// last component replaced by the instance name, so a sibling of the
// primary's directory; trailing slashes of the primary's value are dropped
// first, and a single component below "/" gives "/" and the name. Without
// a name, or with a relative primary value: fatal. The caller frees the
// result with myfree().
char *multictl_private_path(const char *param, const char *primary_value, const char *name);
