// ext_prop.h - where unmatched address extensions are propagated
// (propagate_unmatched_extensions).
#pragma once

#define EXT_PROP_CANONICAL (1 << 0)
#define EXT_PROP_VIRTUAL (1 << 1)
#define EXT_PROP_ALIAS (1 << 2)
#define EXT_PROP_FORWARD (1 << 3)
#define EXT_PROP_INCLUDE (1 << 4)
#define EXT_PROP_GENERIC (1 << 5)

// The mask of the words in pattern (separated by commas, blanks, tabs and
// line ends); an unknown word ends the process, naming param_name.
int ext_prop_mask(const char *param_name, const char *pattern);
