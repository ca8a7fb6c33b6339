// Fuzzes the regexp table's rule-file parser and its lookups.
#include "dict_regexp.h"
#include "fuzz_support.h"
#include "rule_file_fuzz.h"

#include <cstring>

namespace {

// glibc's regcomp() copies the tree of a repeated expression once per
// repetition, so bounds ("x{1,255}{1,255}") and stacked operators
// ("x++++...") grow memory exponentially. Rule files are the
// administrator's, not outside input: such inputs are skipped.
bool stacks_repetitions(const uint8_t *data, size_t size) {
    int run = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '{')
            return true;
        run = data[i] != 0 && strchr("+*?", data[i]) != nullptr ? run + 1 : 0;
        if (run >= 3)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (stacks_repetitions(data, size))
        return 0;
    fuzz_rule_file(dict_regexp_open, data, size);
    return 0;
}
