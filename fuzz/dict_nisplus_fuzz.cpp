// Fuzzes "nisplus" tables: the table name (query template and column) as
// main.cf gives it, and lookup keys as clients send them, quoted into the
// query that goes to the server. A stand-in for nis_list answers with the
// query itself in the requested column, so every query that was sent
// comes back for checking.
//
// A bad column field is fatal at open: the name is first given to the
// non-fatal parser, and opened only when that accepts it.
#include "dict.h"
#include "dict_nis_private.h"
#include "dict_nisplus.h"
#include "fuzz_support.h"
#include "mymalloc.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The stand-in's answer: status from the first input byte, one entry of
// enough columns (the value of each is the query).
nis_error answer_status;
int queries;
int answer_objects;
int answer_columns;

nis_result *echo_list(const_nis_name name, unsigned int,
                      int (*)(const_nis_name, const nis_object *, const void *), const void *) {
    queries++;
    auto *res = static_cast<nis_result *>(calloc(1, sizeof(nis_result)));
    res->status = answer_status;
    res->objects.objects_len = static_cast<u_int>(answer_objects);
    res->objects.objects_val = static_cast<nis_object *>(
        calloc(static_cast<size_t>(answer_objects) + 1, sizeof(nis_object)));
    for (int i = 0; i < answer_objects; i++) {
        entry_obj *entry = &res->objects.objects_val[i].EN_data;
        entry->en_cols.en_cols_len = static_cast<u_int>(answer_columns);
        entry->en_cols.en_cols_val = static_cast<entry_col *>(
            calloc(static_cast<size_t>(answer_columns), sizeof(entry_col)));
        for (int col = 0; col < answer_columns; col++) {
            entry->en_cols.en_cols_val[col].ec_value.ec_value_val = strdup(name);
            entry->en_cols.en_cols_val[col].ec_value.ec_value_len =
                static_cast<u_int>(strlen(name) + 1);
        }
    }
    return res;
}

void echo_free(nis_result *res) {
    for (u_int i = 0; i < res->objects.objects_len; i++) {
        entry_obj *entry = &res->objects.objects_val[i].EN_data;
        for (u_int col = 0; col < entry->en_cols.en_cols_len; col++)
            free(entry->en_cols.en_cols_val[col].ec_value.ec_value_val);
        free(entry->en_cols.en_cols_val);
    }
    free(res->objects.objects_val);
    free(res);
}

constexpr nis_error statuses[] = {NIS_SUCCESS, NIS_S_SUCCESS, NIS_NOTFOUND, NIS_PARTIAL,
                                  NIS_UNAVAIL, NIS_SUCCESS,   NIS_SUCCESS,  NIS_NOMEMORY};

// The table code is linked in here (dict_tables), not loaded as a module.
[[maybe_unused]] const bool nisplus_linked =
    (dict_open_register(DICT_TYPE_NISPLUS, dict_nisplus_open), true);

} // namespace

// The input is a control byte, the table name, a newline and the key.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t newline = input.find('\n');
    std::string name = input.substr(0, newline);
    std::string key = newline == std::string::npos ? "postmaster" : input.substr(newline + 1);
    if (name.empty() || name.find('\0') != std::string::npos)
        return 0;
    key = key.substr(0, key.find('\0'));

    int column;
    char *tmpl = dict_nisplus_parse_name(name.c_str(), &column);
    if (tmpl == nullptr)
        return 0;
    myfree(tmpl);
    if (column > 16) // the answer would not hold so many columns
        return 0;

    dict_nis_client.list = echo_list;
    dict_nis_client.free_result = echo_free;
    answer_status = statuses[data[0] & 7];
    answer_objects = (data[0] >> 3) & 3; // 0, 1, 2 or 3 entries
    answer_columns = column + 1;

    DICT *dict = dict_open3("nisplus", name.c_str(), O_RDONLY,
                            (data[0] & 0x80) ? DICT_FLAG_FOLD_FIX : DICT_FLAG_NONE);
    queries = 0;
    const char *value = dict->lookup(dict, key.c_str());
    if (value != nullptr && (answer_objects != 1 || dict->error != DICT_ERR_NONE))
        abort();
    // A key with a byte that NIS+ names cannot carry is never sent.
    bool printable = true;
    for (unsigned char ch : key)
        printable &= ch >= 0x20 && ch != 0x7f && !(ch >= 0x80 && ch <= 0x9f);
    if (queries != (printable ? 1 : 0))
        abort();
    dict->close(dict);
    return 0;
}
