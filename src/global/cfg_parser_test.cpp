// cfg_parser_test.cpp - table definitions from a file and from main.cf.
#include "cfg_parser.h"
#include "dict.h"
#include "mail_conf.h"
#include "mail_conf_testing.h"
#include "mymalloc.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Checks the parser against both of its sources: definition files written to a temporary
// directory, and main.cf parameters with a prefix. The fixture writes the files and flushes the
// main.cf settings after each test, so one test's parameters do not reach the next. take copies
// and frees each string result, showing null as "<null>" so that it differs from an empty string.
// Fatal cases run in a child process, since they end the process that makes the call.
std::string take(char *s) {
    if (s == nullptr)
        return "<null>";
    std::string copy(s);
    myfree(s);
    return copy;
}

class cfg_parser_test : public ::testing::Test {
protected:
    temp_dir dir;

    void TearDown() override { mail_conf_flush(); }

    // Returns the path because it serves as parser name, dictionary name and prefix of the error
    // messages. A second call in one test would reuse the same file name.
    std::string definition(const std::string &text) {
        std::string path = dir.file("mc.cf");
        write_settled_file(path, text);
        return path;
    }
};

TEST_F(cfg_parser_test, file_definition_reads_literal_values) {
    std::string path = definition("server = inet:host:$port\n"
                                  "timeout = 7\n"
                                  "flag = YES\n"
                                  "empty =\n");
    CFG_PARSER *parser = cfg_parser_alloc(path.c_str());
    ASSERT_NE(parser, nullptr);

    // File values are literal: $port is not expanded, unlike in the main.cf test below.
    EXPECT_EQ(take(cfg_get_str(parser, "server", nullptr, 0, 0)), "inet:host:$port");
    EXPECT_EQ(take(cfg_get_str(parser, "absent", nullptr, 0, 0)), "<null>");
    // "empty =" reads as null only because the default is null.
    EXPECT_EQ(take(cfg_get_str(parser, "empty", nullptr, 0, 0)), "<null>");
    EXPECT_EQ(take(cfg_get_str(parser, "absent", "", 0, 0)), "");
    EXPECT_EQ(take(cfg_get_str(parser, "absent", "dflt", 0, 0)), "dflt");
    EXPECT_EQ(cfg_get_int(parser, "timeout", 2, 1, 10), 7);
    EXPECT_EQ(cfg_get_int(parser, "absent", 2, 1, 10), 2);
    // The value is written YES, so this also covers matching without regard to case.
    EXPECT_EQ(cfg_get_bool(parser, "flag", 0), 1);
    EXPECT_EQ(cfg_get_bool(parser, "absent", 1), 1);
    EXPECT_EQ(parser->owner.uid, geteuid());

    // Registered while the parser lives and gone after the free: the pair shows that
    // cfg_parser_free removes a file's dictionary.
    ASSERT_NE(dict_handle(path.c_str()), nullptr);
    cfg_parser_free(parser);
    EXPECT_EQ(dict_handle(path.c_str()), nullptr);
}

TEST_F(cfg_parser_test, missing_file_gives_null) {
    // Cleared so that the ENOENT below is the one left by the failed load.
    errno = 0;
    EXPECT_EQ(cfg_parser_alloc(dir.file("nonesuch.cf").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(cfg_parser_test, main_cf_definition_reads_prefixed_parameters) {
    load_main_cf(dir, "port = 11211\n"
                      "mc_server = inet:host:$port\n"
                      "mc_timeout = 7\n");
    CFG_PARSER *parser = cfg_parser_alloc("mc");
    ASSERT_NE(parser, nullptr);

    // The name is looked up as mc_server, and $port is expanded to 11211.
    EXPECT_EQ(take(cfg_get_str(parser, "server", nullptr, 0, 0)), "inet:host:11211");
    EXPECT_EQ(take(cfg_get_str(parser, "absent", nullptr, 0, 0)), "<null>");
    EXPECT_EQ(cfg_get_int(parser, "timeout", 2, 0, 0), 7);
    EXPECT_EQ(cfg_get_int(parser, "ttl", 3600, 0, 0), 3600);
    // Reading an absent parameter also stores its default in the main.cf settings, here as the
    // text "3600"; for the boolean below it is "no".
    EXPECT_STREQ(mail_conf_lookup("mc_ttl"), "3600");
    EXPECT_EQ(cfg_get_bool(parser, "flag", 0), 0);
    EXPECT_STREQ(mail_conf_lookup("mc_flag"), "no");
    cfg_parser_free(parser);
    // The shared main.cf dictionary must survive the parser, as other parameters are still read
    // from it.
    EXPECT_NE(dict_handle(CONFIG_DICT), nullptr);
}

TEST_F(cfg_parser_test, bad_values_are_fatal_naming_the_definition) {
    std::string path = definition("timeout = 10x\n"
                                  "empty =\n"
                                  "five = 5\n"
                                  "word = abc\n"
                                  "flag = true\n");
    // Loaded before the children start, so the "mc" case finds a dictionary and gets as far as the
    // bad number.
    load_main_cf(dir, "mc_timeout = 10x\n");

    // Each call creates its parser inside the child. File cases name the path and the bare name,
    // while the main.cf case names mc_timeout. The case for "absent" shows that a default is held
    // to the bounds too: 0 < 1.
    struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { cfg_get_int(cfg_parser_alloc(path.c_str()), "timeout", 0, 0, 0); },
         "fatal: " + path + ": bad numerical configuration: timeout = 10x"},
        {[&] { cfg_get_int(cfg_parser_alloc(path.c_str()), "empty", 0, 0, 0); },
         "fatal: " + path + ": bad numerical configuration: empty = "},
        {[&] { cfg_get_int(cfg_parser_alloc(path.c_str()), "five", 0, 6, 0); },
         "fatal: " + path + ": invalid five parameter value 5 < 6"},
        {[&] { cfg_get_int(cfg_parser_alloc(path.c_str()), "five", 0, 0, 4); },
         "fatal: " + path + ": invalid five parameter value 5 > 4"},
        {[&] { cfg_get_int(cfg_parser_alloc(path.c_str()), "absent", 0, 1, 0); },
         "fatal: " + path + ": invalid absent parameter value 0 < 1"},
        {[&] { cfg_get_str(cfg_parser_alloc(path.c_str()), "word", nullptr, 4, 0); },
         "fatal: " + path + ": bad string length 3 < 4: word = abc"},
        {[&] { cfg_get_str(cfg_parser_alloc(path.c_str()), "word", nullptr, 0, 2); },
         "fatal: " + path + ": bad string length 3 > 2: word = abc"},
        {[&] { cfg_get_bool(cfg_parser_alloc(path.c_str()), "flag", 0); },
         "fatal: " + path + ": bad boolean configuration: flag = true"},
        {[&] { cfg_get_int(cfg_parser_alloc("mc"), "timeout", 0, 0, 0); },
         "fatal: bad numerical configuration: mc_timeout = 10x"},
        {[] { cfg_parser_alloc(""); }, "fatal: cfg_parser_alloc: null parser name"},
    };

    for (const auto &c : cases) {
        child_result r = run_in_child(c.call);
        EXPECT_TRUE(r.exited_with(1)) << c.message;
        // The added newline makes the match run to the end of the line, so "empty = " must have
        // nothing after it.
        EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
    }
}

TEST_F(cfg_parser_test, main_cf_definition_before_main_cf_is_a_panic) {
    // Makes sure no main.cf dictionary exists, whatever ran before, since that absence is what the
    // panic reports.
    mail_conf_flush();
    child_result r = run_in_child([] { cfg_parser_alloc("mc"); });
    EXPECT_NE(r.err.find("panic: cfg_parser_alloc: dict_handle failed"), std::string::npos)
        << r.err;
}

} // namespace
