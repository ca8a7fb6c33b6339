// Fuzzes the address parser (To:, Cc:, From: and other address headers
// from any client, and envelope addresses) and checks the shape of the
// tree, then writes it in both forms and parses the header form again.
//
// Input: byte 0 is the token limit (0: none); the rest is the header text.
#include "tok822.h"
#include "vstring.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Top-level tokens have no owner; containers hold a non-empty flat list;
// the parser's end markers are gone.
void check_tree(const TOK822 *list) {
    const TOK822 *prev = nullptr;
    for (const TOK822 *tp = list; tp; prev = tp, tp = tp->next) {
        if (tp->prev != prev || tp->owner != nullptr || tp->type == 0)
            abort();
        if (tp->type != TOK822_T_ADDRESS) {
            if (tp->head != nullptr)
                abort();
            continue;
        }
        if (tp->head == nullptr || tp->tail == nullptr || tp->head->prev != nullptr)
            abort();
        const TOK822 *sub_prev = nullptr;
        for (const TOK822 *sp = tp->head; sp; sub_prev = sp, sp = sp->next) {
            if (sp->prev != sub_prev || sp->head != nullptr || sp->type == 0 ||
                sp->type == TOK822_T_ADDRESS || sp->type == TOK822_T_COMMENT)
                abort();
            if (sp != tp->head && sp->owner != tp)
                abort();
        }
        if (sub_prev != tp->tail)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    int limit = data[0];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    VSTRING *external = vstring_alloc(100);
    VSTRING *internal = vstring_alloc(100);

    TOK822 *tree = tok822_parse_limit(text.c_str(), limit);
    check_tree(tree);
    tok822_externalize(external, tree, TOK822_OUT_RESET | TOK822_OUT_TERMINATE | TOK822_OUT_TRIM);
    tok822_internalize(internal, tree, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    tok822_free_tree(tree);

    tree = tok822_parse_limit(vstring_str(external), 0);
    check_tree(tree);
    tok822_free_tree(tree);
    vstring_free(external);
    vstring_free(internal);
    return 0;
}
