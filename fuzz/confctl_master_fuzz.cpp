// Fuzzes the reading and layout of master.cf entries: any line that has
// eight fields is laid out without losing, adding or reordering a field,
// and folded output keeps its lines within the width unless one field is
// longer than a line.
#include "confctl.h"
#include "fuzz_support.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size);
    line.resize(strlen(line.c_str()));
    ARGV *argv = cfk_split_master_entry(line.c_str());
    if (argv == nullptr)
        return 0;
    VSTRING *out = vstring_alloc(100);
    for (int mode : {0, CFK_FOLD_LINE}) {
        cfk_format_master_entry(out, mode, argv);
        ARGV *words = argv_split(vstring_str(out), " \n");
        if (words->argc != argv->argc)
            abort();
        for (ssize_t i = 0; i < argv->argc; i++)
            if (strcmp(words->argv[i], argv->argv[i]) != 0)
                abort();
        argv_free(words);
        if (mode == CFK_FOLD_LINE) {
            size_t longest = 0;
            for (ssize_t i = 0; i < argv->argc; i++)
                longest = std::max(longest, strlen(argv->argv[i]));
            char *text = vstring_str(out);
            for (char *nl; (nl = strchr(text, '\n')) || *text;
                 text = nl ? nl + 1 : text + strlen(text)) {
                size_t len = nl ? static_cast<size_t>(nl - text) : strlen(text);
                // The fixed fields alone may pass the width; a continuation
                // line passes it only with one long field.
                if (text != vstring_str(out) && len > 80 && len > longest + 4)
                    abort();
                if (nl == nullptr)
                    break;
            }
        }
    }
    vstring_free(out);
    argv_free(argv);
    return 0;
}
