// Fuzzes the address writer against the parser: a header value parsed,
// written in header form and parsed again must name the same addresses,
// each written the same way again.
// The cleanup service rewrites sender and recipient headers this way, so
// a writer that drops a needed quote or escape would merge or split the
// addresses of a header.
//
// Input: the header value.
#include "mymalloc.h"
#include "tok822.h"
#include "vstring.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The addresses of a tree, each in header form.
std::vector<std::string> addresses(TOK822 *tree) {
    std::vector<std::string> out;
    VSTRING *buf = vstring_alloc(100);
    TOK822 **addrs = tok822_grep(tree, TOK822_T_ADDRESS);

    for (TOK822 **tpp = addrs; *tpp; ++tpp) {
        TOK822 *next = (*tpp)->next;
        (*tpp)->next = nullptr;
        tok822_externalize(buf, *tpp, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
        (*tpp)->next = next;
        // A lone backslash scans as an empty atom, which writes as nothing.
        if (VSTRING_LEN(buf) > 0)
            out.emplace_back(vstring_str(buf));
    }
    myfree(addrs);
    vstring_free(buf);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos)
        return 0;
    VSTRING *external = vstring_alloc(100);

    TOK822 *tree = tok822_parse_limit(text.c_str(), 0);
    std::vector<std::string> first = addresses(tree);
    tok822_externalize(external, tree, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    tok822_free_tree(tree);

    tree = tok822_parse_limit(vstring_str(external), 0);
    std::vector<std::string> second = addresses(tree);
    tok822_free_tree(tree);
    vstring_free(external);
    if (first != second)
        abort();
    return 0;
}
