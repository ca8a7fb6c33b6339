// db_common_test.cpp - query template expansion and the domain list.
#include "cfg_parser.h"
#include "db_common.h"
#include "dict.h"
#include "dict_ht.h"
#include "log_capture.h"
#include "test_support.h"
#include "vstring.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Each test starts with a table of its own and no context; the first db_common_parse call creates
// one. The log capture started in SetUp is what lets a test read warnings back through
// logged_texts.
class db_common_test : public ::testing::Test {
protected:
    // The name "mc" turns up in the messages that the tests compare, next to the type "internal".
    DICT *dict = dict_ht_open("mc", O_RDWR, 0);
    void *ctx = nullptr;
    VSTRING *result = vstring_alloc(10);
    temp_dir temp;

    void SetUp() override { log_capture_start(log_echo::labelled, MSG_FATAL); }

    void TearDown() override {
        // db_common_free_ctx dereferences its argument, so a test that made no context must skip
        // it.
        if (ctx)
            db_common_free_ctx(ctx);
        vstring_free(result);
        dict->close(dict);
    }

    // A context for "%s" with the domain list of the definition text.
    void with_domain_setting(const std::string &definition) {
        std::string path = temp.file("def.cf");
        write_settled_file(path, definition);
        CFG_PARSER *parser = cfg_parser_alloc(path.c_str());
        // The context has to exist before the domain list can be stored in it. "%s" sets no flags,
        // so the domain list alone decides the outcome.
        db_common_parse(dict, &ctx, "%s", 1);
        db_common_parse_domain(parser, ctx);
        cfg_parser_free(parser);
    }

    // The expansion of format for key, or "<none>" when key yields none.
    std::string expand(const char *format, const char *key) {
        // Needs add up within a context, so each case gets a new one. Otherwise an earlier "%d"
        // would make a later "%u" refuse the key "user".
        if (ctx) {
            db_common_free_ctx(ctx);
            ctx = nullptr;
        }
        db_common_parse(dict, &ctx, format, 1);
        // Expansion appends after a comma when result holds text, so the previous case must be
        // cleared away.
        VSTRING_RESET(result);
        VSTRING_TERMINATE(result);
        if (db_common_expand(ctx, format, key, nullptr, result, nullptr) == 0)
            return "<none>";
        return vstring_str(result);
    }
};

TEST_F(db_common_test, expands_directives) {
    struct {
        const char *format;
        const char *key;
        const char *expected;
    } cases[] = {
        {"%s", "User@Example", "User@Example"},
        {"%S", "User@Example", "User@Example"},
        {"%u", "user@dom", "user"},
        {"%U", "user@dom", "user"},
        {"%u", "user", "user"},
        {"%u", "@dom", "<none>"},
        {"%u", "a@b@dom", "a@b"},
        {"%d", "user@dom", "dom"},
        {"%D", "user@dom", "dom"},
        {"%d", "user", "<none>"},
        {"%d", "user@", "<none>"},
        {"%2", "user@mail.dom", "mail"},
        {"%1", "user@mail.dom", "dom"},
        {"%2", "user@dom", "<none>"},
        {"%1", "user@dom.", "<none>"},
        {"%2.%1", "user@a.mail.dom", "mail.dom"},
        {"%%%s", "key", "%key"},
        {"pre-%u-%d-post", "u@d", "pre-u-d-post"},
        {"plain", "key", "plain"},
    };

    for (const auto &c : cases)
        EXPECT_EQ(expand(c.format, c.key), c.expected) << c.format << " " << c.key;
}

TEST_F(db_common_test, parse_reports_dynamic_templates_and_what_they_use) {
    EXPECT_EQ(db_common_parse(dict, &ctx, "%%plain", 1), 0);
    // Later parse calls reuse the context, so this pointer stays good for the whole test.
    auto *c = static_cast<DB_COMMON_CTX *>(ctx);
    EXPECT_EQ(c->flags, 0);
    EXPECT_EQ(db_common_parse(dict, &ctx, "%s", 1), 1);
    EXPECT_EQ(c->flags, 0);
    EXPECT_EQ(db_common_parse(dict, &ctx, "%u", 1), 1);
    EXPECT_EQ(c->flags, DB_COMMON_KEY_USER | DB_COMMON_KEY_PARTIAL);
    EXPECT_EQ(db_common_parse(dict, &ctx, "%3.%1", 1), 1);
    // The user flag is still there from the "%u" call, because parsing only adds flags.
    EXPECT_EQ(c->flags, DB_COMMON_KEY_USER | DB_COMMON_KEY_DOMAIN | DB_COMMON_KEY_PARTIAL);
    EXPECT_EQ(c->nparts, 3);
    EXPECT_EQ(db_common_dict_partial(ctx), 0);
}

TEST_F(db_common_test, unknown_directive_is_fatal_at_parse) {
    // "%x" is an unknown letter; "abc%" has no letter at all after the percent sign.
    for (const char *format : {"%x", "abc%"}) {
        // A fatal error ends the process, so each format is parsed in a child.
        child_result r = run_in_child([&] { db_common_parse(dict, &ctx, format, 1); });
        EXPECT_TRUE(r.exited_with(1));
        EXPECT_NE(r.err.find(std::string("db_common_parse: mc: Invalid query template: ") + format),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(db_common_test, empty_and_null_keys_yield_nothing) {
    db_common_parse(dict, &ctx, "%s", 1);
    EXPECT_EQ(db_common_expand(ctx, "%s", nullptr, nullptr, result, nullptr), 0);
    // This must come before the next call, which does log: a null key is refused silently, an
    // empty one with a warning.
    EXPECT_TRUE(logged_texts().empty());
    EXPECT_EQ(db_common_expand(ctx, "%s", "", nullptr, result, nullptr), 0);
    EXPECT_EQ(logged_texts(MSG_WARN),
              std::vector<std::string>{"table \"internal:mc\": empty query string -- ignored"});
}

TEST_F(db_common_test, expansions_join_with_commas) {
    db_common_parse(dict, &ctx, "%u", 1);
    EXPECT_EQ(db_common_expand(ctx, "%u", "a@x", nullptr, result, nullptr), 1);
    // The refused key leaves no trace in result, not even a comma, so the end is "a,b" and not
    // "a,,b".
    EXPECT_EQ(db_common_expand(ctx, "%u", "@x", nullptr, result, nullptr), 0);
    EXPECT_EQ(db_common_expand(ctx, "%u", "b@x", nullptr, result, nullptr), 1);
    EXPECT_STREQ(vstring_str(result), "a,b");
}

// A quote function is a plain function pointer that cannot capture anything, so the pieces it sees
// are kept here. The test clears them before use.
std::vector<std::string> quoted_pieces;

void quote(DICT *, const char *piece, VSTRING *out) {
    quoted_pieces.push_back(piece);
    // The quote function has to append, since result already holds the text before this piece.
    vstring_sprintf_append(out, "'%s'", piece);
}

TEST_F(db_common_test, quote_function_gets_each_piece) {
    quoted_pieces.clear();
    db_common_parse(dict, &ctx, "u=%u d=%d l=%1 s=%s", 1);
    // Only the substituted pieces go through the quote function; literal text such as "u=" is
    // copied as it is.
    EXPECT_EQ(db_common_expand(ctx, "u=%u d=%d l=%1 s=%s", "o'k@a.b", nullptr, result, quote), 1);
    EXPECT_STREQ(vstring_str(result), "u='o'k' d='a.b' l='b' s='o'k@a.b'");
    EXPECT_EQ(quoted_pieces, (std::vector<std::string>{"o'k", "a.b", "b", "o'k@a.b"}));
}

TEST_F(db_common_test, domain_list_restricts_keys) {
    with_domain_setting("domain = example\n");

    EXPECT_EQ(db_common_check_domain(ctx, "user@example"), 1);
    // Domains match without regard to case.
    EXPECT_EQ(db_common_check_domain(ctx, "user@EXAMPLE"), 1);
    EXPECT_EQ(db_common_check_domain(ctx, "user@other"), 0);
    EXPECT_EQ(db_common_check_domain(ctx, "user"), 0);
    EXPECT_EQ(db_common_check_domain(ctx, "@example"), 0);
    EXPECT_EQ(db_common_check_domain(ctx, "user@"), 0);
}

TEST_F(db_common_test, no_domain_list_accepts_every_key) {
    with_domain_setting("domain =\n");
    // An empty setting creates no list, so even a key without a domain is accepted.
    EXPECT_EQ(db_common_check_domain(ctx, "user"), 1);
    EXPECT_EQ(db_common_check_domain(ctx, "user@other"), 1);
}

TEST_F(db_common_test, failing_domain_table_returns_its_error) {
    with_domain_setting("domain = fail:domains\n");
    // The error code must come through as it is, so that a failed lookup is not taken for a domain
    // that is not listed.
    EXPECT_EQ(db_common_check_domain(ctx, "user@example"), DICT_ERR_RETRY);
}

} // namespace
