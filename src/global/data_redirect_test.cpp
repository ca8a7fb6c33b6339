/*
 * Checks when the redirect functions move a database file into the data directory and when they
 * hand the name back unchanged. The fixture creates the owner mismatch by deriving var_owner_uid
 * from the real owner of a temporary directory. Tests that look at warnings or a panic run the
 * calls in a child and then examine its output, while plain return values are compared in the test
 * process.
 */
#include "data_redirect.h"
#include "mail_conf_testing.h"
#include "mail_params.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

class DataRedirect : public ::testing::Test {
protected:
    temp_dir dir;
    VSTRING *result = vstring_alloc(10);

    void SetUp() override {
        struct stat st;
        ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
        var_owner_uid = st.st_uid + 1; // the directory is not the mail owner's
        var_data_dir = const_cast<char *>("/var/data");
        var_db_type = const_cast<char *>("btree");
    }

    void TearDown() override { vstring_free(result); }
};

TEST_F(DataRedirect, foreign_directory_goes_to_the_data_directory) {
    std::string file = dir.file("cache.db");
    child_result r = run_in_child([&] {
        printf("%s\n", data_redirect_file(result, file.c_str()));
        printf("%s\n", data_redirect_map(result, ("btree:" + file).c_str()));
        // The name has no type prefix, so the "btree:" in the expected line comes from
        // var_db_type.
        printf("%s\n", data_redirect_map(result, file.c_str()));
        // The last two names come back unchanged: neither "proxy" nor "hashx" is a type that gets
        // redirected.
        printf("%s\n", data_redirect_map(result, ("proxy:btree:" + file).c_str()));
        printf("%s\n", data_redirect_map(result, ("hashx:" + file).c_str()));
    });
    EXPECT_EQ(r.out, "/var/data/cache.db\n"
                     "btree:/var/data/cache.db\n"
                     "btree:/var/data/cache.db\n"
                     "proxy:btree:" +
                         file +
                         "\n"
                         "hashx:" +
                         file + "\n");
    EXPECT_NE(r.err.find("warning: request to update table btree:" + file +
                         " in non-mail_owner directory " + dir.path() + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("warning: request to update file " + file +
                         " in non-mail_owner directory " + dir.path() + "\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("warning: redirecting the request to mail_owner-owned data_directory "
                         "/var/data\n"),
              std::string::npos);
}

TEST_F(DataRedirect, owner_directory_and_missing_directory_stay) {
    struct stat st;
    stat(dir.path().c_str(), &st);
    var_owner_uid = st.st_uid;
    std::string file = dir.file("cache.db");
    EXPECT_EQ(data_redirect_file(result, file.c_str()), file);
    // The owner differs again, so only the missing directory can explain the unchanged name.
    var_owner_uid = st.st_uid + 1;
    std::string missing = dir.file("nonesuch/cache.db");
    EXPECT_EQ(data_redirect_map(result, ("hash:" + missing).c_str()), "hash:" + missing);
}

TEST_F(DataRedirect, result_must_not_be_the_input) {
    // The functions build their answer in result, so input that lives in the same buffer must
    // panic, which would end the test process.
    child_result r = run_in_child([&] {
        vstring_strcpy(result, "hash:/x/y");
        data_redirect_map(result, vstring_str(result));
    });
    EXPECT_NE(r.err.find("panic: data_redirect_map: result clobbers input"), std::string::npos)
        << r.err;
}

} // namespace
