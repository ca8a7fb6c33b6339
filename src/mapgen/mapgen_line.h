// mapgen_line.h - one logical line of a table source: "key whitespace
// value".
#pragma once

// The parts of a source line.
struct MAPGEN_ENTRY {
    char *key;   // up to the first blank, tab, CR or LF; null when empty
    char *value; // after the white space, trailing white space removed;
                 // null when empty
};

// Splits line in place (it is changed). The entry is usable when both
// parts are not null.
MAPGEN_ENTRY mapgen_split_line(char *line);
