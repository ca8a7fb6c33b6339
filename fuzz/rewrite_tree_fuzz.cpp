// Fuzzes the rewriting service's address rules (every envelope and header
// address of every message passes through them) on any token list, under
// every combination of the four rewriting switches, and checks the shape
// of the rewritten address.
//
// Input: byte 0 holds the switches (bit 0 swap_bangpath, 1
// allow_percent_hack, 2 append_at_myorigin, 3 append_dot_mydomain, 4 the
// remote context); the rest is the address text.
#include "rewrited.h"
#include "tok822.h"
#include "vstring.h"

#include <cstdint>
#include <cstdlib>
#include <string>

// What the service's start-up defines.
int var_swap_bangpath;
int var_percent_hack;
int var_append_at_myorigin;
int var_append_dot_mydomain;

namespace {

char origin[] = "origin.test";
char domain[] = "example.com";
char *origin_value = origin;
char *domain_value = domain;
char *empty_value = const_cast<char *>("");

} // namespace

RWR_CONTEXT local_context = {.origin_name = "myorigin",
                             .origin = &origin_value,
                             .domain_name = "mydomain",
                             .domain = &domain_value};
RWR_CONTEXT remote_context = {.origin_name = "remote_header_rewrite_domain",
                              .origin = &empty_value,
                              .domain_name = "remote_header_rewrite_domain",
                              .domain = &empty_value};

namespace {

void check_container(const TOK822 *tree) {
    if (tree->head == nullptr || tree->tail == nullptr || tree->head->prev != nullptr ||
        tree->tail->next != nullptr)
        abort();
    const TOK822 *prev = nullptr;
    for (const TOK822 *tp = tree->head; tp; prev = tp, tp = tp->next)
        if (tp->prev != prev || tp->head != nullptr)
            abort();
    if (prev != tree->tail)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    int bits = data[0];
    var_swap_bangpath = bits & 1;
    var_percent_hack = (bits >> 1) & 1;
    var_append_at_myorigin = (bits >> 2) & 1;
    var_append_dot_mydomain = (bits >> 3) & 1;
    RWR_CONTEXT *context = (bits & 16) ? &remote_context : &local_context;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    TOK822 *tree = tok822_scan_addr(text.c_str());
    if (tree->head == nullptr) {
        tok822_free_tree(tree);
        return 0;
    }
    rewrite_tree(context, tree);
    check_container(tree);
    VSTRING *result = vstring_alloc(100);
    tok822_externalize(result, tree->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    tok822_free_tree(tree);
    vstring_free(result);
    return 0;
}
