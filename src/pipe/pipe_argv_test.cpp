// pipe_argv_test.cpp - the pipe agent's command words: request-wide and
// per-recipient macros, folding and quoting, flag letters.
#include "dict.h"
#include "log_capture.h"
#include "mail_conf.h"
#include "mail_copy.h"
#include "mail_params.h"
#include "pipe.h"
#include "scoped.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs expand_argv() and pipe_flag_bits() on fixed inputs and compares whole argument vectors, bit
// sets and warning texts. The fixture sets the globals and the request-wide macro table that
// expansion reads. A test adds its recipients to the list first and then calls expand(), because
// the list is read during that call; captured warnings are checked afterwards.
class pipe_argv_test : public ::testing::Test {
protected:
    RECIPIENT_LIST list{};
    std::vector<std::string> addresses;

    // The space and semicolon in the sender value show that a macro value stays inside one
    // argument. The config directory appears in the unknown-macro warning, and the delimiter
    // decides where user and extension part.
    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        var_rcpt_delim = const_cast<char *>("+");
        var_config_dir = const_cast<char *>("/etc/test");
        var_double_bounce_sender = const_cast<char *>("double-bounce");
        recipient_list_init(&list, RCPT_LIST_VARIANT_STATUS);
        dict_update(PIPE_DICT_TABLE, "sender", "a b;c@x");
        dict_update(PIPE_DICT_TABLE, "nexthop", "hop");
    }

    void TearDown() override { recipient_list_free(&list); }

    void add(const char *address, const char *orig = nullptr) {
        recipient_list_add(&list, 1, "", 0, orig ? orig : address, address);
    }

    // Takes words by value so that it can append the null at which expand_argv() stops. A failed
    // expansion comes back as the single string "(null)", so tests compare it like any other
    // result.
    std::vector<std::string> expand(std::vector<const char *> words, int flags = 0) {
        words.push_back(nullptr);
        argv_ptr argv(expand_argv("mypipe", const_cast<char **>(words.data()), &list, flags));
        if (!argv)
            return {"(null)"};
        // Copies the strings, since argv_ptr releases the vector on return.
        return std::vector<std::string>(argv->argv, argv->argv + argv->argc);
    }
};

// Both users come out before the first full address, so six words and two recipients give eight
// arguments.
TEST_F(pipe_argv_test, per_recipient_words_repeat_for_every_recipient_in_order) {
    add("ann@one.example");
    add("bob+tag@two.example");
    EXPECT_EQ(expand({"/bin/cmd", "-f", "$sender", "${user}", "${recipient}", "$nexthop"}),
              (std::vector<std::string>{"/bin/cmd", "-f", "a b;c@x", "ann", "bob",
                                        "ann@one.example", "bob+tag@two.example", "hop"}));
}

// Quoting changes only the recipient macro: "a b@x" keeps a b as its user. A leading delimiter
// gives an empty user, while postmaster+x stays whole with no extension.
TEST_F(pipe_argv_test, recipient_macros_of_one_address) {
    struct {
        const char *address;
        int flags;
        std::vector<std::string> want; // user, extension, mailbox, domain, recipient
    } cases[] = {
        {"Bob+Tag@Two.Example", 0, {"Bob", "Tag", "Bob+Tag", "Two.Example", "Bob+Tag@Two.Example"}},
        {"Bob+Tag@Two.Example",
         PIPE_OPT_FOLD_USER,
         {"bob", "tag", "bob+tag", "Two.Example", "bob+tag@Two.Example"}},
        {"Bob+Tag@Two.Example",
         PIPE_OPT_FOLD_HOST,
         {"Bob", "Tag", "Bob+Tag", "two.example", "Bob+Tag@two.example"}},
        {"a b@x", PIPE_OPT_QUOTE_LOCAL, {"a b", "", "a b", "x", "\"a b\"@x"}},
        {"+x@dom", 0, {"", "x", "+x", "dom", "+x@dom"}},
        {"postmaster+x@dom", 0, {"postmaster+x", "", "postmaster+x", "dom", "postmaster+x@dom"}},
        {"nodomain", 0, {"nodomain", "", "nodomain", "", "nodomain"}},
    };

    for (const auto &c : cases) {
        // Starts each case with a single recipient; one left from the previous case would add a
        // second argument to every word.
        recipient_list_free(&list);
        recipient_list_init(&list, RCPT_LIST_VARIANT_STATUS);
        add(c.address);
        EXPECT_EQ(
            expand({"${user}", "${extension}", "${mailbox}", "${domain}", "${recipient}"}, c.flags),
            c.want)
            << c.address;
    }
}

TEST_F(pipe_argv_test, empty_user_still_gives_its_argument) {
    add("+x@dom");
    add("bob@dom");
    EXPECT_EQ(expand({"cmd", "${user}"}), (std::vector<std::string>{"cmd", "", "bob"}));
}

// Two words use recipient macros, yet one warning is expected, because expand_argv() computes the
// recipient's values once and reuses them for later words.
TEST_F(pipe_argv_test, missing_at_sign_is_logged_once_per_recipient) {
    add("nodomain");
    EXPECT_EQ(expand({"${user}", "${domain}"}), (std::vector<std::string>{"nodomain", ""}));
    EXPECT_EQ(logged_texts(MSG_WARN),
              std::vector<std::string>{"no @ in recipient address: nodomain"});
}

// Two recipient macros in one word still make one argument per recipient, not one per macro.
TEST_F(pipe_argv_test, original_recipient_and_mixed_words) {
    add("new@x", "Old@X");
    EXPECT_EQ(expand({"--to=${original_recipient},${recipient} from $sender"}, PIPE_OPT_FOLD_HOST),
              (std::vector<std::string>{"--to=Old@x,new@x from a b;c@x"}));
}

// The words before $bogus expand without trouble, but the whole vector is given up.
TEST_F(pipe_argv_test, unknown_macro_or_bad_syntax_fails_the_expansion) {
    add("a@x");
    EXPECT_EQ(expand({"cmd", "${user}", "$bogus"}), std::vector<std::string>{"(null)"});
    EXPECT_EQ(logged_texts(MSG_WARN),
              std::vector<std::string>{
                  "file /etc/test/master.cf: service mypipe: unknown macro name: \"bogus\""});
    // A name only in the untaken branch of a conditional counts too.
    EXPECT_EQ(expand({"${sender?${nosuch}}"}), std::vector<std::string>{"(null)"});
    EXPECT_EQ(expand({"${user"}), std::vector<std::string>{"(null)"});
}

TEST(pipe_flags, letters_set_their_bits_and_unknown_ones_warn) {
    log_capture_start(log_echo::labelled, MSG_WARN);
    EXPECT_EQ(pipe_flag_bits(".>BDFORXhqu"),
              MAIL_COPY_DOT_STUFF | MAIL_COPY_ESCAPE_FROM | MAIL_COPY_END_BLANK |
                  MAIL_COPY_ADD_DELIVERED | MAIL_COPY_FROM_LINE | MAIL_COPY_ADD_ORIG_RCPT |
                  MAIL_COPY_ADD_RETURN_PATH | PIPE_OPT_FINAL_DELIVERY | PIPE_OPT_FOLD_HOST |
                  PIPE_OPT_QUOTE_LOCAL | PIPE_OPT_FOLD_USER);
    // The unknown z in the middle does not stop the scan, so F still counts.
    EXPECT_EQ(pipe_flag_bits("RzF"), MAIL_COPY_ADD_RETURN_PATH | MAIL_COPY_FROM_LINE);
    EXPECT_EQ(logged_texts(MSG_WARN), std::vector<std::string>{"unknown flag: z (ignored)"});
}

} // namespace
