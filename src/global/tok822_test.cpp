/*
 * Checks how address text becomes tokens and how tokens become text again. A table of inputs is
 * parsed once per row, and the resulting tree is compared as a compact shape string and in its
 * external and internal written forms. Further tests cover empty input, the newline and trim
 * options, list surgery on single nodes, flat scanning and the panic on unknown types. Parsed
 * trees are held by a smart pointer that frees the whole list, while pieces cut off by hand are
 * freed by hand. Tests that look at warnings start the log capture before anything can log.
 */
#include "log_capture.h"
#include "mymalloc.h"
#include "scoped.h"
#include "tok822.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using tok822_ptr = std::unique_ptr<TOK822, free_with<tok822_free_tree>>;

// The shape of a list: operators as themselves, words as type(text),
// containers as [...], group starts as "G".
std::string shape(const TOK822 *tp) {
    std::string out;

    for (; tp; tp = tp->next) {
        if (!out.empty())
            out += ' ';
        switch (tp->type) {
        case TOK822_T_ATOM:
            out += "a(" + std::string(vstring_str(tp->vstr)) + ")";
            break;
        case TOK822_T_QUOTED:
            out += "q(" + std::string(vstring_str(tp->vstr)) + ")";
            break;
        case TOK822_T_COMMENT:
            // The text of a comment already includes its parentheses, so none are added; an
            // unclosed comment shows up without the closing one.
            out += "c" + std::string(vstring_str(tp->vstr));
            break;
        case TOK822_T_LITERAL:
            out += "l(" + std::string(vstring_str(tp->vstr)) + ")";
            break;
        case TOK822_T_ADDRESS:
            out += "[" + shape(tp->head) + "]";
            break;
        case TOK822_T_GROUP:
            out += "G";
            break;
        default:
            // An operator's type is its own character code.
            out += static_cast<char>(tp->type);
        }
    }
    return out;
}

std::string written(TOK822 *tree, bool external,
                    int flags = TOK822_OUT_RESET | TOK822_OUT_TERMINATE) {
    vstring_ptr buf(vstring_alloc(10));
    if (external)
        tok822_externalize(buf.get(), tree, flags);
    else
        tok822_internalize(buf.get(), tree, flags);
    // The text is copied into the returned string before buf is released. Reading it this way
    // needs TOK822_OUT_TERMINATE in flags.
    return vstring_str(buf.get());
}

} // namespace

TEST(tok822, parse_and_write) {
    struct {
        const char *in;
        int limit;
        const char *shape;
        const char *external;
        const char *internal;
    } cases[] = {
        {"a b", 0, "[a(a)] , [a(b)]", "a, b", "a, b"},
        {"John Doe <john@x.y>", 0, "a(John) a(Doe) < [a(john) @ a(x) . a(y)] >",
         "John Doe <john@x.y>", "John Doe <john@x.y>"},
        {"list: a, b;", 0, "a(list) G [a(a)] , [a(b)] ;", "list: a, b;", "list: a, b;"},
        {"list: a; c", 0, "a(list) G [a(a)] ; , [a(c)]", "list: a;, c", "list: a;, c"},
        {"user(note)@dom", 0, "[a(user) @ a(dom)] c(note)", "user@dom (note)", "user@dom (note)"},
        {"a\\ b@dom", 0, "[q(a b) @ a(dom)]", "\"a b\"@dom", "a b@dom"},
        {"\"a\\\"b\"@dom", 0, "[q(a\"b) @ a(dom)]", "\"a\\\"b\"@dom", "a\"b@dom"},
        {"u@[1.2\r\n.3]", 0, "[a(u) @ l(1.2  .3)]", "u@[1.2  .3]", "u@[1.2  .3]"},
        // A quoted "@" stays quoted: written bare it would start a domain.
        {"\"unbalanced@dom", 0, "[q(unbalanced@dom)]", "\"unbalanced@dom\"", "unbalanced@dom"},
        {"\"a b@dom", 0, "[q(a b@dom)]", "\"a b@dom\"", "a b@dom"},
        {"\"x@y\\\"z\", v@e.x", 0, "[q(x@y\"z)] , [a(v) @ a(e) . a(x)]", "\"x@y\\\"z\", v@e.x",
         "x@y\"z, v@e.x"},
        // Brackets inside a literal are escaped, or the literal would end early.
        {"u@[1.2\\]3], v@w", 0, "[a(u) @ l(1.2]3)] , [a(v) @ a(w)]", "u@[1.2\\]3], v@w",
         "u@[1.2]3], v@w"},
        {"u@[1.2.3.4", 0, "[a(u) @ l(1.2.3.4)]", "u@[1.2.3.4]", "u@[1.2.3.4]"},
        {"(open comment", 0, "c(open comment", "(open comment", "(open comment"},
        {"<a@b", 0, "[< a(a) @ a(b)]", "\"<a\"@b", "<a@b"},
        {"a@b>", 0, "[a(a) @ a(b)] >", "a@b>", "a@b>"},
        {"user@dom.example", 3, "[a(user) @ a(dom)]", "user@dom", "user@dom"},
        {"a, b", 0, "[a(a)] , [a(b)]", "a, b", "a, b"},
        {"<>", 0, "< >", "<>", "<>"},
        {"(c) a@b", 0, "[a(a) @ a(b)] c(c)", "a@b (c)", "a@b (c)"},
        {"x <a@b> (c), y", 0, "a(x) < [a(a) @ a(b)] > c(c) , [a(y)]", "x <a@b>(c), y",
         "x <a@b>(c), y"},
        {"\xe9t\xe9@dom", 0, "[a(\xe9t\xe9) @ a(dom)]", "\xe9t\xe9@dom", "\xe9t\xe9@dom"},
    };

    for (const auto &c : cases) {
        tok822_ptr tree(tok822_parse_limit(c.in, c.limit));
        EXPECT_EQ(shape(tree.get()), c.shape) << c.in;
        EXPECT_EQ(written(tree.get(), true), c.external) << c.in;
        // This second pass over the same tree also relies on the external writer having restored
        // the link it cuts temporarily before the "@".
        EXPECT_EQ(written(tree.get(), false), c.internal) << c.in;
    }
}

TEST(tok822, empty_text_gives_no_tokens) {
    for (const char *in : {"", " \t\r\n"}) {
        // Starts as a bogus non-null pointer, so the check below proves that the scan stores null
        // itself.
        TOK822 *tail = reinterpret_cast<TOK822 *>(1);
        EXPECT_EQ(tok822_scan_limit(in, &tail, 0), nullptr);
        EXPECT_EQ(tail, nullptr);
        EXPECT_EQ(tok822_parse_limit(in, 0), nullptr);
    }
}

// The newline takes the place of the space after the comma, in both written forms.
TEST(tok822, newline_option) {
    tok822_ptr tree(tok822_parse_limit("a, b", 0));
    EXPECT_EQ(
        written(tree.get(), true, TOK822_OUT_RESET | TOK822_OUT_TERMINATE | TOK822_OUT_NEWLINE),
        "a,\nb");
    EXPECT_EQ(
        written(tree.get(), false, TOK822_OUT_RESET | TOK822_OUT_TERMINATE | TOK822_OUT_NEWLINE),
        "a,\nb");
}

TEST(tok822, trim_long_phrases) {
    log_capture_start();
    std::string phrase(260, 'x');
    // The first item has 260 + 1 + 2 = 263 bytes besides its 8-byte address, above the limit of
    // 250. The last has the same 263 with an empty address and shrinks to "<>". The middle one has
    // none, hence two warnings.
    std::string in = phrase + " <user@dom>, plain@dom, " + phrase + " <>";
    tok822_ptr tree(tok822_parse_limit(in.c_str(), 0));
    int flags = TOK822_OUT_RESET | TOK822_OUT_TERMINATE | TOK822_OUT_TRIM;
    EXPECT_EQ(written(tree.get(), true, flags), "<user@dom>, plain@dom, <>");
    auto warnings = logged_texts(MSG_WARN);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0],
              "stripping too many comments from address: " + std::string(100, 'x') + "...");

    // A long phrase alone has no address to keep and is left as it is.
    log_capture_clear();
    tree.reset(tok822_parse_limit(phrase.c_str(), 0));
    // The parser groups the lone atom into an address container, so its 260 bytes count as address
    // and 260 - 260 = 0 bytes count against the limit.
    EXPECT_EQ(written(tree.get(), true, flags), phrase);
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
}

TEST(tok822, trim_keeps_quotes_and_the_limit_is_exact) {
    log_capture_start();
    int flags = TOK822_OUT_RESET | TOK822_OUT_TERMINATE | TOK822_OUT_TRIM;
    // 250 bytes besides the address (phrase, space and brackets) stay.
    std::string in = std::string(247, 'p') + " <a@dom>";
    tok822_ptr tree(tok822_parse_limit(in.c_str(), 0));
    EXPECT_EQ(written(tree.get(), true, flags), in);
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
    // The local part keeps its quotes in the shortened form.
    tree.reset(tok822_parse_limit((std::string(248, 'p') + " <\"a b\"@dom>").c_str(), 0));
    // One more phrase byte makes 248 + 1 + 2 = 251, just over the limit.
    EXPECT_EQ(written(tree.get(), true, TOK822_OUT_RESET | TOK822_OUT_TERMINATE | TOK822_OUT_TRIM),
              "<\"a b\"@dom>");
    EXPECT_EQ(logged_texts(MSG_WARN).size(), 1u);
}

TEST(tok822, node_operations) {
    TOK822 *addr = tok822_alloc(TOK822_T_ADDRESS, nullptr);
    EXPECT_EQ(addr->vstr, nullptr);
    tok822_sub_append(addr, tok822_scan_limit("a @ b", nullptr, 0));
    EXPECT_EQ(shape(addr->head), "a(a) @ a(b)");
    // The first token put into an empty container keeps its null owner; the later ones get the
    // container.
    EXPECT_EQ(addr->head->owner, nullptr);
    EXPECT_EQ(addr->tail->owner, addr);

    TOK822 *tail = addr->tail;
    // The cut is made at the last token, so the returned old tail is that same token, now a list
    // of its own.
    EXPECT_EQ(tok822_sub_keep_before(addr, tail), tail);
    EXPECT_EQ(addr->tail->type, '@');
    // The container no longer reaches the detached token, so freeing addr later would not free it.
    tok822_free_tree(tail);

    tok822_sub_prepend(addr, tok822_alloc(TOK822_T_COMMENT, "(x)"));
    EXPECT_EQ(shape(addr->head), "c(x) a(a) @");

    // Cutting after the first token hands back the old head, here the lone comment.
    TOK822 *cut = tok822_sub_keep_after(addr, addr->head);
    EXPECT_EQ(shape(addr->head), "a(a) @");
    EXPECT_EQ(shape(cut), "c(x)");
    tok822_free_tree(cut);

    EXPECT_EQ(tok822_find_type(addr->head, '@'), addr->tail);
    EXPECT_EQ(tok822_rfind_type(addr->tail, TOK822_T_ATOM), addr->head);
    EXPECT_EQ(tok822_find_type(addr->head, ','), nullptr);
    tok822_free_tree(addr);

    // Even an empty list yields an array with its null terminator, which the caller must free.
    TOK822 **none = tok822_grep(nullptr, 0);
    EXPECT_EQ(none[0], nullptr);
    myfree(none);

    tok822_ptr tree(tok822_parse_limit("a, b, c", 0));
    TOK822 **addrs = tok822_grep(tree.get(), TOK822_T_ADDRESS);
    int n = 0;
    while (addrs[n])
        n++;
    EXPECT_EQ(n, 3);
    // Frees the array alone; the tokens still belong to tree and are used below.
    myfree(addrs);
    // The callback's result comes back when a token matches; without a match the result is 0.
    EXPECT_EQ(tok822_apply(tree.get(), ',', [](TOK822 *) { return 7; }), 7);
    EXPECT_EQ(tok822_apply(tree.get(), ';', [](TOK822 *) { return 7; }), 0);
}

TEST(tok822, scan_addr_is_flat) {
    tok822_ptr addr(tok822_scan_addr("a b <c@d>"));
    EXPECT_EQ(addr->type, TOK822_T_ADDRESS);
    // No grouping takes place: the parser would have put c@d into a container between the angle
    // brackets.
    EXPECT_EQ(shape(addr->head), "a(a) a(b) < a(c) @ a(d) >");
    EXPECT_EQ(addr->tail->type, '>');
    // Scanning links tokens but sets no owner, unlike tok822_sub_append.
    EXPECT_EQ(addr->tail->owner, nullptr);
}

TEST(tok822, unknown_type_panics) {
    log_capture_start(log_echo::text);
    // 300 lies above the operator range and matches no known type, so both writers reach their
    // default branch and panic.
    TOK822 *bad = tok822_alloc(300, nullptr);
    EXPECT_DEATH(written(bad, true), "tok822_externalize: unknown operator 300");
    EXPECT_DEATH(written(bad, false), "tok822_internalize: unknown operator 300");
    // The panics happen in the child processes of EXPECT_DEATH, so the token is still alive here.
    tok822_free(bad);
}
