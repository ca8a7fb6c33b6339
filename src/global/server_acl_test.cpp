/*
 * Checks how access lists are parsed and evaluated, and how parent-domain matching is looked up by
 * name. For each list test the fixture sets up the network list anew and writes a small table of
 * clients. Its helper parses a list, evaluates it for one client and frees it. Tests that expect
 * warnings run in a child process, which prints the result codes while its error output is
 * searched for the message.
 */
#include "mail_conf_testing.h"
#include "mail_params.h"
#include "match_parent_style.h"
#include "server_acl.h"

#include <gtest/gtest.h>
#include <string>

namespace {

class ServerAcl : public ::testing::Test {
protected:
    temp_dir dir;
    std::string table;

    void SetUp() override {
        // Has to be set before the next call, which looks up the matching style for the name
        // "mynetworks".
        var_par_dom_match = const_cast<char *>("mynetworks, relay_domains");
        server_acl_pre_jail_init("127.0.0.0/8, [::1]", "mynetworks");
        // Per-client results: a list, a single action, "dunno", and a
        // result that names another table.
        write_settled_file(dir.file("clients"), "192.0.2.1 reject, permit\n"
                                                "192.0.2.2 permit\n"
                                                "192.0.2.3 dunno\n"
                                                "192.0.2.4 texthash:/other\n"
                                                "192.0.2.5 allow\n");
        // The colon in this name is what makes the evaluation treat the word as a table and not as
        // an action.
        table = "texthash:" + dir.file("clients");
    }

    int eval(const char *client, const std::string &acl) {
        // The origin "test_acl" has no colon, so tables may be named in the list itself, though
        // not in their results.
        SERVER_ACL *parsed = server_acl_parse(acl.c_str(), "test_acl");
        int result = server_acl_eval(client, parsed, "test_acl");
        argv_free(parsed);
        return result;
    }
};

TEST_F(ServerAcl, actions_and_mynetworks) {
    EXPECT_EQ(eval("127.0.0.1", "permit_mynetworks, reject"), SERVER_ACL_PERMIT);
    EXPECT_EQ(eval("::1", "permit_mynetworks, reject"), SERVER_ACL_PERMIT);
    // This client is outside both networks, so evaluation moves on to "reject". In the last line
    // of this test nothing follows, and the list ends undecided.
    EXPECT_EQ(eval("192.0.2.9", "permit_mynetworks, reject"), SERVER_ACL_REJECT);
    EXPECT_EQ(eval("192.0.2.9", "PERMIT"), SERVER_ACL_PERMIT);
    // "Dunno" ends the list at once, so the "permit" behind it is not reached. Actions are
    // recognized in any letter case.
    EXPECT_EQ(eval("192.0.2.9", "Dunno permit"), SERVER_ACL_DUNNO);
    EXPECT_EQ(eval("192.0.2.9", ""), SERVER_ACL_DUNNO);
    EXPECT_EQ(eval("192.0.2.9", "permit_mynetworks"), SERVER_ACL_DUNNO);
}

TEST_F(ServerAcl, unknown_word_is_an_error_even_before_permit) {
    // The client is in mynetworks and "permit" follows, yet the unknown first word alone settles
    // the result as -2, the error code.
    child_result r = run_in_child([&] { printf("%d\n", eval("127.0.0.1", "allow, permit")); });
    EXPECT_EQ(r.out, "-2\n");
    EXPECT_NE(r.err.find("warning: test_acl: unknown command: allow -- ignoring the remainder of "
                         "this access list"),
              std::string::npos)
        << r.err;
}

TEST_F(ServerAcl, table_results) {
    std::string acl = table + ", permit";
    child_result r = run_in_child([&] {
        // In order: the inner list rejects (-1); the table permits (1); "dunno" falls through to
        // the outer "permit" (1); the refused table name also acts as "dunno" (1); the unknown
        // word is an error (-2); and the last client is not in the table, so the outer "permit"
        // applies (1).
        for (const char *client :
             {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6"})
            printf("%d ", eval(client, acl));
        // The same "dunno" client now meets "reject" and gets -1, so the earlier 1 came from the
        // outer list and not from the table.
        printf("%d\n", eval("192.0.2.3", table + " reject"));
    });
    EXPECT_EQ(r.out, "-1 1 1 1 -2 1 -1\n");
    EXPECT_NE(r.err.find("warning: table " + table +
                         ": lookup result \"texthash:/other\" is not allowed -- ignoring "
                         "remainder of access list"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("warning: " + table + ": unknown command: allow"), std::string::npos)
        << r.err;
}

TEST_F(ServerAcl, table_error_ignores_the_rest) {
    // The failed lookup gives -2 instead of counting as "not found", which would have let the
    // client through by "permit".
    child_result r = run_in_child([&] { printf("%d\n", eval("192.0.2.1", "fail:x permit")); });
    EXPECT_EQ(r.out, "-2\n");
    EXPECT_NE(r.err.find("warning: test_acl: fail:x: table lookup error -- ignoring the "
                         "remainder of this access list"),
              std::string::npos)
        << r.err;
}

TEST(match_parent_style, names_listed_without_regard_to_case) {
    var_par_dom_match = const_cast<char *>("mynetworks, relay_domains");
    EXPECT_EQ(match_parent_style("relay_domains"), 1);
    EXPECT_EQ(match_parent_style("RELAY_DOMAINS"), 1);
    EXPECT_EQ(match_parent_style("transport_maps"), 0);
}

} // namespace
