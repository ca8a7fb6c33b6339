// Fuzzes dict_load_fp(): a parameter file read into an internal table,
// checked against the same lines read with readlline() and
// split_nameval().
#include "dict.h"
#include "fuzz_support.h"
#include "main_cf_lines.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char table_name[] = "fuzz_table";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto lines = main_cf_load(table_name, data, size);
    if (!lines)
        return 0;
    for (const auto &[name, value] : *lines) {
        const char *stored = dict_lookup(table_name, name.c_str());
        if (stored == nullptr || value != stored)
            abort();
    }
    size_t count = 0;
    const char *key;
    const char *value;
    for (int func = DICT_SEQ_FUN_FIRST;
         dict_sequence(table_name, func, &key, &value) == DICT_STAT_SUCCESS;
         func = DICT_SEQ_FUN_NEXT)
        count++;
    if (count != lines->size())
        abort();
    dict_unregister(table_name);
    return 0;
}
