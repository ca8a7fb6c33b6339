// mapgen_tool.h - the engine of the table maintenance commands: options,
// builds, queries, deletions and listings. A command supplies its style:
// the options it takes, how a source line becomes entries, what a build
// adds at its end and how query and listing results look.
#pragma once

#include "mkmap.h"
#include "vstring.h"

struct MAPGEN_STYLE {
    const char *options;   // getopt() option string
    bool message_queries;  // -b, -h and -m exist
    const char *separator; // between key and value in "-q -" and -s output
    // Stores the entries of one logical line of source; lineno and
    // source name for warnings.
    void (*parse)(MKMAP *mkmap, VSTRING *line, const char *source, int lineno);
    // Called after the last line of a build, or null; incremental is -i.
    void (*finish)(MKMAP *mkmap, bool incremental);
};

// Runs the command; returns the exit status.
int mapgen_main(int argc, char **argv, const MAPGEN_STYLE &style);
