// Fuzzes the expansion of lookup keys (outside input: addresses from the
// network) through the query templates of the server-backed table types,
// and the domain restriction test (db_common.h).
#include "db_common.h"
#include "dict.h"
#include "dict_ht.h"
#include "fuzz_support.h"
#include "match_list.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *templates[] = {"%s", "%u", "%d", "%u@%d", "%1", "%2.%1", "%%%S-%U-%D-%9"};

void expand_all(DICT *dict, const char *key) {
    VSTRING *result = vstring_alloc(10);
    for (const char *format : templates) {
        void *ctx = nullptr;
        db_common_parse(dict, &ctx, format, 1);
        VSTRING_RESET(result);
        VSTRING_TERMINATE(result);
        int expanded = db_common_expand(ctx, format, key, nullptr, result, nullptr);
        // The whole key comes back unchanged; so does a key with a local
        // part and a domain, put together again.
        if (strcmp(format, "%s") == 0 && expanded != (*key != 0))
            abort();
        if (expanded && (strcmp(format, "%s") == 0 || strcmp(format, "%u@%d") == 0) &&
            strcmp(vstring_str(result), key) != 0)
            abort();
        db_common_free_ctx(ctx);
    }
    vstring_free(result);
}

void check_domain(DICT *dict, const char *key) {
    void *ctx = nullptr;
    db_common_parse(dict, &ctx, "%s", 1);
    static_cast<DB_COMMON_CTX *>(ctx)->domain =
        match_list_init(MATCH_FLAG_ERROR_RETURN, "example.com, .example.org", 1, match_string);
    int status = db_common_check_domain(ctx, key);
    const char *at = strrchr(key, '@');
    if (status == 1 && (at == nullptr || at == key || at[1] == 0))
        abort();
    db_common_free_ctx(ctx);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string key(reinterpret_cast<const char *>(data), size);
    DICT *dict = dict_ht_open("fuzz", O_RDWR, 0);

    expand_all(dict, key.c_str());
    check_domain(dict, key.c_str());
    dict->close(dict);
    return 0;
}
