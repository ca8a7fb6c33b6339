// aliasgen - builds, queries, lists and edits alias databases: "name:
// value" entries, and the end marker and the two directory-service
// records at the end of every build.
#include "dict.h"
#include "mail_params.h"
#include "mapgen_tool.h"
#include "mkmap.h"
#include "msg.h"
#include "tok822.h"
#include "vstring.h"

#include <cstdio>
#include <ctime>

namespace {

// Supplies the alias-specific callbacks that the shared mapgen_main() driver reaches through
// aliasgen_style. One turns an input line into a single map entry, or warns and stores nothing;
// the other adds the closing records. Both append through the same MKMAP, and the closing step
// changes its dict's flags for good, so it must follow the ordinary entries.
constexpr int no_token_limit = 0;

void parse_alias(MKMAP *mkmap, VSTRING *line, const char *source, int lineno) {
    TOK822 *tree = tok822_scan_limit(vstring_str(line), nullptr, no_token_limit);
    if (tree == nullptr)
        return;

    TOK822 *colon = tree;
    bool comma = false;
    bool nonlocal = false;
    // Stops at the first colon, so only the name is checked: "a: b@c, d" passes, while "a, b: c"
    // and "a@b: c" are refused.
    for (; colon != nullptr && colon->type != ':'; colon = colon->next) {
        comma |= colon->type == ',';
        nonlocal |= colon->type == '@' || colon->type == '%';
    }
    if (colon == nullptr || colon == tree || colon->next == nullptr || comma) {
        msg_warn("%s, line %d: need name:value pair", source, lineno);
    } else if (nonlocal) {
        msg_warn("%s, line %d: name must be local", source, lineno);
    } else {
        TOK822 *value = colon->next;
        // Splits the list into name, colon and value, each freed separately below. The warning
        // branches leave it whole, so the final tok822_free_tree() covers everything.
        tok822_cut_before(colon);
        tok822_cut_before(value);
        VSTRING *name =
            tok822_internalize(vstring_alloc(100), tree, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
        VSTRING *text =
            tok822_externalize(vstring_alloc(100), value, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
        mkmap_append(mkmap, vstring_str(name), vstring_str(text));
        vstring_free(name);
        vstring_free(text);
        tok822_free_tree(value);
        tok822_free(colon);
    }
    tok822_free_tree(tree);
}

// The records that every build ends with.
void finish_aliases(MKMAP *mkmap, bool incremental) {
    DICT *dict = mkmap->dict;

    // An incremental run can meet these records from an earlier build, so they replace the old
    // ones instead of being treated as duplicates.
    if (incremental)
        dict->flags =
            (dict->flags & ~(DICT_FLAG_WARN_DUP | DICT_FLAG_IGNORE_DUP)) | DICT_FLAG_REPLACE;
    mkmap_append(mkmap, "@", "@");

    dict->flags = (dict->flags & ~DICT_FLAG_TRY1NULL) | DICT_FLAG_TRY0NULL;
    // Holds 20 characters plus the NUL; a 64-bit long needs at most 20, sign included.
    char stamp[sizeof("18446744073709551615")];
    snprintf(stamp, sizeof(stamp), "%010ld", (long)time(nullptr));
    mkmap_append(mkmap, "YP_LAST_MODIFIED", stamp);
    dict->flags &= ~DICT_FLAG_FOLD_FIX;
    mkmap_append(mkmap, "YP_MASTER_NAME", var_myhostname);
}

constexpr MAPGEN_STYLE aliasgen_style = {
    .options = "Nc:d:finopq:rsvw",
    .message_queries = false,
    .separator = ":\t",
    .parse = parse_alias,
    .finish = finish_aliases,
};

} // namespace

int main(int argc, char **argv) {
    return mapgen_main(argc, argv, aliasgen_style);
}
