/*
 * Tests macro expansion against a small in-memory table, checking the output, the returned status,
 * the logged warnings and the exact sequence of lookups. The fixture owns the result buffer and
 * the table; expand() passes both to mac_expand(), whose callback lookup() records each request.
 * Later tests cover scan-only mode, filtering, nested values and the two limits that stop runaway
 * expansion.
 */
#include "log_capture.h"
#include "mac_expand.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

struct table {
    std::map<std::string, std::string> values;
    std::string lookups; // "name/mode " for each lookup
};

// An unknown name gives null while a known but empty one gives "", and the expander treats them
// differently: only null makes a plain reference undefined. The returned pointer refers to the
// table's own string, so the table must not change during an expansion.
const char *lookup(const char *name, int mode, void *context) {
    table *t = static_cast<table *>(context);
    t->lookups += std::string(name) + "/" + std::to_string(mode) + " ";
    auto it = t->values.find(name);
    return it == t->values.end() ? nullptr : it->second.c_str();
}

class mac_expand_test : public ::testing::Test {
protected:
    void SetUp() override {
        log_capture_start();
        result = vstring_alloc(1);
        vars.values = {
            {"x", "1"}, {"e", ""}, {"path", "a b/c"}, {"v", "$x-${x}"}, {"self", "$self<"}};
    }

    void TearDown() override { vstring_free(result); }

    // Clears only the lookup record. The result is left alone so that a test can fill it
    // beforehand, and captured log text stays until log_capture_clear().
    int expand(const char *pattern, int flags = MAC_EXP_FLAG_NONE, const char *filter = nullptr) {
        vars.lookups.clear();
        return mac_expand(result, pattern, flags, filter, lookup, &vars);
    }

    VSTRING *result = nullptr;
    table vars;
};

} // namespace

TEST_F(mac_expand_test, conditionals_and_undefined_names) {
    // In the lookup record, 0 marks the probe made for a conditional and 1 a request for the
    // value. Thus "a${x?b${x}c}d" first probes x, then fetches it inside the chosen text, giving
    // "x/0 x/1 ".
    struct {
        const char *pattern;
        const char *want;
        int status;
        const char *lookups;
    } cases[] = {
        {"${x?yes}", "yes", 0, "x/0 "},
        {"${x:no}", "", 0, "x/0 "},
        {"${y:dflt}", "dflt", 0, "y/0 "},
        {"${y?$z}", "", 0, "y/0 "},
        {"<$y>", "<>", MAC_PARSE_UNDEFINED, "y/1 "},
        {"${e:empty}$e", "empty", 0, "e/0 e/1 "},
        {"a${x?b${x}c}d", "ab1cd", 0, "x/0 x/1 "},
        {"${x?a:b?c}", "a:b?c", 0, "x/0 "},
        {"$(x)$$x", "1$x", 0, "x/1 "},
        {"${y:${x?$x}}", "1", 0, "y/0 x/0 x/1 "},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(expand(c.pattern), c.status) << c.pattern;
        EXPECT_STREQ(vstring_str(result), c.want) << c.pattern;
        EXPECT_EQ(vars.lookups, c.lookups) << c.pattern;
    }
    EXPECT_EQ(logged_with_levels(), "");
}

TEST_F(mac_expand_test, scan_only_looks_up_both_branches_and_writes_nothing) {
    vstring_strcpy(result, "untouched");
    // Both conditions are false, since y is unset and x is set, yet z and w are still looked up.
    // Those two plain references make the status undefined.
    EXPECT_EQ(expand("a${y?$z}${x:$w}$x", MAC_EXP_FLAG_SCAN_ONLY), MAC_PARSE_UNDEFINED);
    EXPECT_EQ(vars.lookups, "y/0 z/1 x/0 w/1 x/1 ");
    EXPECT_STREQ(vstring_str(result), "untouched");
    vars.lookups.clear();
    // Scan-only mode never touches the result, so a null buffer is allowed. The name e is empty
    // but defined, hence status 0.
    EXPECT_EQ(mac_expand(nullptr, "$x${x?$e}", MAC_EXP_FLAG_SCAN_ONLY, nullptr, lookup, &vars), 0);
    EXPECT_EQ(vars.lookups, "x/1 x/0 e/1 ");
}

TEST_F(mac_expand_test, filter_applies_to_inserted_values_only) {
    const char *alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    EXPECT_EQ(expand("a /$path/", MAC_EXP_FLAG_NONE, alnum), 0);
    EXPECT_STREQ(vstring_str(result), "a /a_b_c/");
    // With nested expansion the value is parsed again and its plain text is appended directly,
    // bypassing the filter, so the blank and slash in "a b/c" survive.
    EXPECT_EQ(expand("a /$path/", MAC_EXP_FLAG_NESTED, alnum), 0);
    EXPECT_STREQ(vstring_str(result), "a /a b/c/");
}

TEST_F(mac_expand_test, nested_values_and_reset) {
    EXPECT_EQ(expand("[$v]", MAC_EXP_FLAG_NESTED), 0);
    EXPECT_STREQ(vstring_str(result), "[1-1]");
    EXPECT_EQ(expand("[$v]"), 0);
    EXPECT_STREQ(vstring_str(result), "[$x-${x}]");
    vstring_strcpy(result, "pre:");
    EXPECT_EQ(expand("$x", MAC_EXP_FLAG_NO_RESET), 0);
    EXPECT_STREQ(vstring_str(result), "pre:1");
}

TEST_F(mac_expand_test, errors_stop_the_output) {
    // The name is checked before the lookup, so "b-c" causes none. The "a" was already written,
    // while "d" and "$x" come after the failure and are dropped.
    EXPECT_EQ(expand("a${b-c}d$x"), MAC_PARSE_FAILED);
    EXPECT_STREQ(vstring_str(result), "a");
    EXPECT_EQ(vars.lookups, "");
    EXPECT_EQ(logged_with_levels(), "1:macro name syntax error: \"b-c\"\n");

    log_capture_clear();
    EXPECT_EQ(expand("$self", MAC_EXP_FLAG_NESTED), MAC_PARSE_FAILED);
    EXPECT_EQ(logged_with_levels(), "1:unreasonable macro call nesting: \"self\"\n");
    // The text after each nested reference never arrives.
    EXPECT_STREQ(vstring_str(result), "");

    log_capture_clear();
    EXPECT_EQ(expand("ok$"), MAC_PARSE_FAILED);
    EXPECT_STREQ(vstring_str(result), "ok");
}

TEST_F(mac_expand_test, nesting_limit_bounds_conditionals_too) {
    // Without MAC_EXP_FLAG_NESTED a deep pattern still cannot recurse
    // without bound: 100 levels of conditional text expand, 101 do not.
    for (int depth : {100, 101}) {
        std::string pattern;
        for (int i = 0; i < depth; i++)
            pattern += "${x?";
        // The outermost conditional is handled at level 0, so with 100 of them "deep" arrives at
        // level 100, the highest accepted. One more puts it at level 101, which is why the warning
        // names "deep".
        pattern += "deep" + std::string(depth, '}');
        log_capture_clear();
        EXPECT_EQ(expand(pattern.c_str()), depth == 100 ? 0 : MAC_PARSE_FAILED) << depth;
        EXPECT_STREQ(vstring_str(result), depth == 100 ? "deep" : "") << depth;
        EXPECT_EQ(logged_with_levels(),
                  depth == 100 ? "" : "1:unreasonable macro call nesting: \"deep\"\n")
            << depth;
    }
}

// Each value refers twice to the next: the work doubles with every level
// while the nesting stays shallow. The number of references handled by one
// expansion is bounded.
TEST_F(mac_expand_test, doubling_references_are_bounded) {
    // From a to p there are 15 doublings: 2^15 = 32768 characters from 1 + 2 + ... + 32768 = 65535
    // references, below the limit of 100000. Going on to z would need 2^26 - 1 references, though
    // the nesting is only 26 names deep.
    struct {
        char last;
        int status;
        size_t length;
    } cases[] = {
        {.last = 'p', .status = 0, .length = 1 << 15},
        {.last = 'z', .status = MAC_PARSE_FAILED, .length = 0},
    };

    for (const auto &c : cases) {
        vars.values.clear();
        for (char name = 'a'; name < c.last; name++)
            vars.values[std::string(1, name)] =
                "$" + std::string(1, name + 1) + "$" + std::string(1, name + 1);
        vars.values[std::string(1, c.last)] = "x";
        log_capture_clear();
        EXPECT_EQ(expand("$a", MAC_EXP_FLAG_NESTED), c.status) << c.last;
        if (c.status == 0) {
            EXPECT_EQ(strlen(vstring_str(result)), c.length);
            EXPECT_EQ(logged_with_levels(), "");
        } else {
            // A failed expansion leaves partial output. Each "x" costs at least one reference, so
            // the reference limit bounds the length too.
            EXPECT_LT(strlen(vstring_str(result)), size_t{100000});
            EXPECT_EQ(logged_with_levels(),
                      "1:unreasonable macro expansion: more than 100000 references in \"$a\"\n");
        }
    }
}
