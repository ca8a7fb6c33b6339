/*
 * Runs address helpers and their neighbours over small tables of input and expected output:
 * splitting and stripping extensions, building role and VERP sender addresses, remembering seen
 * strings, and turning words into a mask. Several of the functions read global settings, so tests
 * assign these before the calls, and the values stay in force for later tests in the same process.
 * A null expected value in the address tables stands for no result.
 */
#include "been_here.h"
#include "ext_prop.h"
#include "log_capture.h"
#include "mail_addr.h"
#include "mail_params.h"
#include "mymalloc.h"
#include "recipient_list.h"
#include "scoped.h"
#include "split_addr.h"
#include "verp_sender.h"

#include <gtest/gtest.h>
#include <string>

TEST(split_addr, which_local_parts_split) {
    var_double_bounce_sender = const_cast<char *>("double-bounce");
    var_ownreq_special = 1;

    // "ab-requests" splits because "-request" has to end the name, and "postmasterx+y" because its
    // 11-character base isn't the 10-character role name.
    struct {
        const char *local;
        int delim;
        const char *ext; // null: no split
    } cases[] = {
        {"user+foo", '+', "foo"},
        {"user+foo+bar", '+', "foo+bar"},
        {"postmaster+x", '+', nullptr},
        {"Postmaster", '+', nullptr},
        {"MAILER-DAEMON", '-', nullptr},
        {"double-bounce", '-', nullptr},
        {"owner-list", '-', nullptr},
        {"OWNER-list", '-', nullptr},
        {"list-request", '-', nullptr},
        {"x-request", '-', nullptr},
        {"-request", '-', nullptr},
        {"ab-requests", '-', "requests"},
        {"double-bounce+x", '+', nullptr},
        {"postmasterx+y", '+', "y"},
        {"user-foo", '-', "foo"},
        {"+foo", '+', nullptr},
        {"user", '+', nullptr},
        {"user+", '+', ""},
    };

    for (const auto &c : cases) {
        // split_addr() writes a null byte into its argument, so each case works on its own copy of
        // the literal.
        std::string local = c.local;
        char *ext = split_addr(local.data(), c.delim);
        if (c.ext == nullptr) {
            EXPECT_EQ(ext, nullptr) << c.local;
            // c_str() ends at the first null byte, so a cut made despite the null result would
            // show here.
            EXPECT_EQ(std::string(local.c_str()), c.local);
        } else {
            ASSERT_NE(ext, nullptr) << c.local;
            EXPECT_STREQ(ext, c.ext) << c.local;
        }
    }
    // With the switch off, the "owner-" prefix loses its protection and the same name splits at
    // the dash.
    var_ownreq_special = 0;
    std::string owner = "owner-list";
    EXPECT_STREQ(split_addr(owner.data(), '-'), "list");
}

TEST(split_addr, strip_addr) {
    var_ownreq_special = 1;

    struct {
        const char *full;
        int delim;
        const char *stripped; // null: no result
        const char *ext;
    } cases[] = {
        {"user+foo@dom", '+', "user@dom", "+foo"}, {"user+foo", '+', "user", "+foo"},
        {"user@dom+x", '+', nullptr, nullptr},     {"user@dom", '+', nullptr, nullptr},
        {"user+foo@dom", 0, nullptr, nullptr},     {"postmaster+x@dom", '+', nullptr, nullptr},
    };

    for (const auto &c : cases) {
        // A non-null start value shows that strip_addr() itself clears the extension, even when it
        // returns early.
        char *ext = reinterpret_cast<char *>(1);
        char *stripped = strip_addr(c.full, &ext, c.delim);
        if (c.stripped == nullptr) {
            EXPECT_EQ(stripped, nullptr) << c.full;
            EXPECT_EQ(ext, nullptr) << c.full;
        } else {
            ASSERT_NE(stripped, nullptr) << c.full;
            EXPECT_STREQ(stripped, c.stripped);
            EXPECT_STREQ(ext, c.ext);
            myfree(stripped);
            myfree(ext);
        }
    }
}

TEST(mail_addr, role_addresses) {
    var_myhostname = const_cast<char *>("host.example");
    var_double_bounce_sender = const_cast<char *>("double-bounce");
    EXPECT_STREQ(mail_addr_postmaster(), "postmaster@host.example");
    EXPECT_STREQ(mail_addr_mail_daemon(), "MAILER-DAEMON@host.example");
    EXPECT_STREQ(mail_addr_double_bounce(), "double-bounce@host.example");
    // Built once.
    var_myhostname = const_cast<char *>("other.example");
    // The address keeps the first host name, so a call made earlier in the process under another
    // name would break this test.
    EXPECT_STREQ(mail_addr_postmaster(), "postmaster@host.example");
}

// The first delimiter joins the recipient to the sender's local part and the second replaces the
// recipient's '@'. A non-empty orig wins over addr, and an empty domain, as in "user@", adds no
// '='.
TEST(verp_sender, with_and_without_domains) {
    struct {
        const char *sender;
        const char *orig;
        const char *addr;
        const char *out;
    } cases[] = {
        {"owner-list@lists", "", "user@remote", "owner-list+user=remote@lists"},
        {"owner-list@lists", "orig@first", "user@remote", "owner-list+orig=first@lists"},
        {"owner-list@lists", "", "user", "owner-list+user@lists"},
        {"owner-list@lists", "", "user@", "owner-list+user@lists"},
        {"owner-list", "", "user@remote", "owner-list+user=remote"},
        {"owner-list@", "", "user@remote", "owner-list+user=remote"},
    };

    vstring_ptr buf(vstring_alloc(10));
    for (const auto &c : cases) {
        RECIPIENT rcpt{};
        rcpt.orig_addr = c.orig;
        rcpt.address = c.addr;
        EXPECT_STREQ(vstring_str(verp_sender(buf.get(), "+=", c.sender, &rcpt)), c.out)
            << c.sender << " " << c.addr;
    }
}

// "A" and "b-1" fill the table of two; "third" is then reported as new every time because there is
// no room to remember it.
TEST(been_here, limit_two_stays_full) {
    BH_TABLE *dup = been_here_init(2, BH_OPT_FOLD);
    EXPECT_EQ(been_here_fixed(dup, "A"), 0);
    EXPECT_EQ(been_here(dup, "%s-%d", "b", 1), 0);
    // "a" and "B-1" are found only because this table folds case.
    EXPECT_EQ(been_here_fixed(dup, "a"), 1);
    EXPECT_EQ(been_here_check(dup, "B-%d", 1), 1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(been_here_fixed(dup, "third"), 0);
    EXPECT_EQ(been_here_check_fixed(dup, "third"), 0);
    been_here_free(dup);

    BH_TABLE *unlimited = been_here_init(0, 0);
    // The check functions only look, while been_here_fixed() also stores, so "x" turns up only in
    // the last check.
    EXPECT_EQ(been_here_check_fixed(unlimited, "x"), 0);
    EXPECT_EQ(been_here_check_fixed(unlimited, "x"), 0); // never remembered
    EXPECT_EQ(been_here_fixed(unlimited, "x"), 0);
    EXPECT_EQ(been_here_fixed(unlimited, "X"), 0); // no folding
    EXPECT_EQ(been_here_check_fixed(unlimited, "x"), 1);
    been_here_free(unlimited);
}

TEST(ext_prop, words_to_mask) {
    EXPECT_EQ(ext_prop_mask("propagate_unmatched_extensions", "canonical, virtual"),
              EXT_PROP_CANONICAL | EXT_PROP_VIRTUAL);
    EXPECT_EQ(ext_prop_mask("propagate_unmatched_extensions", "alias\tforward include generic"),
              EXT_PROP_ALIAS | EXT_PROP_FORWARD | EXT_PROP_INCLUDE | EXT_PROP_GENERIC);
    // EXPECT_DEATH matches against the child's standard error, so the fatal message has to be
    // echoed as text.
    log_capture_start(log_echo::text);
    EXPECT_DEATH(ext_prop_mask("propagate_unmatched_extensions", "canonical, bogus"),
                 "unknown propagate_unmatched_extensions value \"bogus\" in \"canonical, bogus\"");
}
