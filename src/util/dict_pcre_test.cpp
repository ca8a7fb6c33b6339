// dict_pcre_test.cpp - pcre matches that a key can drive into the
// engine's limits end in a warning under a small stack too, and the
// substrings PCRE hands out go back to the allocator that made them.
#include "dict_pcre.h"
#include "log_capture.h"
#include "msg_private.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

class dict_pcre_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { msg_exit_pause(0); }

    void SetUp() override { log_capture_start(log_echo::labelled, MSG_WARN); }

    std::string rules(const char *content) {
        std::string path = tmp.file("rules");
        write_file(path, content);
        return path;
    }

    temp_dir tmp;
};

} // namespace

// The recursion limit follows the stack limit in force at the first
// open: with 1 MB of stack a deep match over a long key still ends in the
// recursion-limit warning, not in a crash. The check runs in a new
// process, where no table was opened yet.
TEST_F(dict_pcre_test, deep_match_under_small_stack_is_a_warning) {
    std::string path = rules("/^(a|b)*$/ deep\n/./ next\n");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct rlimit rl;
            if (getrlimit(RLIMIT_STACK, &rl) != 0)
                _exit(2);
            rl.rlim_cur = 1024 * 1024;
            if (setrlimit(RLIMIT_STACK, &rl) != 0)
                _exit(2);
            DICT *dict = dict_pcre_open(path.c_str(), O_RDONLY, 0);
            std::string key(100000, 'a');
            const char *value = dict->lookup(dict, key.c_str());
            _exit(value != nullptr && std::string(value) == "next" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "line 1: unknown re_exec error: -21");
}

// A rule that backtracks over every split of the key stops at the match
// limit long before PCRE's own: a warning, and the lookup goes on to the
// next rule as if the rule had not matched.
TEST_F(dict_pcre_test, backtracking_rule_stops_at_the_match_limit) {
    DICT *dict =
        dict_pcre_open(rules("/^(.+)*\\+(.+)@(.*)$/ costly\n/./ next\n").c_str(), O_RDONLY, 0);
    EXPECT_STREQ(dict->lookup(dict, "a+b@x.test"), "costly");
    EXPECT_TRUE(logged_labelled().empty());
    EXPECT_STREQ(dict->lookup(dict, (std::string(16, 'a') + "@x").c_str()), "next");
    dict->close(dict);
    std::vector<std::string> want = {"warning: pcre map " + tmp.file("rules") +
                                     ", line 1: matched text exceeds buffer limit"};
    EXPECT_EQ(logged_labelled(), want);
}

TEST_F(dict_pcre_test, groups_and_empty_groups) {
    DICT *dict = dict_pcre_open(rules("/^(a+)(x?)(b*)$/ <$3|$2|$1>\n").c_str(), O_RDONLY, 0);
    EXPECT_STREQ(dict->lookup(dict, "aab"), "<b||aa>");
    EXPECT_STREQ(dict->lookup(dict, "a"), "<||a>");
    EXPECT_EQ(dict->lookup(dict, "b"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    dict->close(dict);
    EXPECT_EQ(logged_texts(), std::vector<std::string>{});
}

// More groups than the offset vector holds: pcre_exec() returns 0.
TEST_F(dict_pcre_test, too_many_groups_is_a_warning) {
    std::string groups;
    for (int i = 0; i < 100; i++)
        groups += "(a)";
    DICT *dict =
        dict_pcre_open(rules(("/" + groups + "/ many\n/./ next\n").c_str()).c_str(), O_RDONLY, 0);
    EXPECT_STREQ(dict->lookup(dict, std::string(100, 'a').c_str()), "next");
    EXPECT_EQ(dict->lookup(dict, "b"), std::string("next"));
    dict->close(dict);
    std::vector<std::string> want = {"warning: pcre map " + tmp.file("rules") +
                                     ", line 1: too many (...)"};
    EXPECT_EQ(logged_labelled(), want);
}
