// Fuzzes the pcre table's file parser and its lookups.
#include "dict_pcre.h"
#include "fuzz_support.h"
#include "rule_file_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_rule_file(dict_pcre_open, data, size);
    return 0;
}
