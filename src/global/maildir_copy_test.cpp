// maildir_copy_test.cpp - a message into a maildir: the directories made
// on demand, the unique names, the temporary name gone, and the status of
// a maildir that cannot be made.
#include "log_capture.h"
#include "mail_copy.h"
#include "maildir_copy.h"
#include "queue_content.h"
#include "test_support.h"
#include "vstream.h"

#include <cerrno>
#include <dirent.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Skips names that start with a dot, "." and ".." among them. A directory that cannot be opened
// also gives an empty list.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *dp = opendir(dir.c_str())) {
        while (struct dirent *de = readdir(dp))
            if (de->d_name[0] != '.')
                names.push_back(de->d_name);
        closedir(dp);
    }
    return names;
}

class MaildirCopy : public ::testing::Test {
protected:
    temp_dir dir;
    std::string queue_path = dir.file("queuefile");
    DSN_BUF *why = dsb_create();
    // Starts at a value other than 0, so that a 0 after the copy shows that maildir_copy() stored
    // it.
    int err = -1;

    void SetUp() override { log_capture_start(); }

    void TearDown() override { dsb_free(why); }

    // Delivers the same three-line message each time; the reason and errno stay in the fixture for
    // the test to inspect.
    int copy(const std::string &maildir) {
        VSTREAM *src = open_queue_content(queue_path, content_of_lines({"Subject: x", "", "b"}));
        int status =
            maildir_copy(maildir.c_str(), "host.example", src, "a@example.com", "o@example.com",
                         "d@example.com", MAIL_COPY_ADD_DELIVERED, "4.2.0", why, &err);
        vstream_fclose(src);
        return status;
    }
};

TEST_F(MaildirCopy, missing_directories_are_made_and_the_name_is_unique) {
    std::string md = dir.file("deep/Maildir/");
    ASSERT_EQ(copy(md), 0) << vstring_str(why->reason);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(names_in(md + "tmp").empty());
    EXPECT_TRUE(names_in(md + "cur").empty());
    std::vector<std::string> fresh = names_in(md + "new");
    ASSERT_EQ(fresh.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((md + "new/" + fresh[0]).c_str(), &st), 0);
    char want[200];
    // The device and inode in the name must be those of the delivered file itself, in hex; the
    // seconds and microseconds may be any digits.
    snprintf(want, sizeof(want), "[0-9]+\\.V%lxI%lxM[0-9]+\\.host\\.example",
             (unsigned long)st.st_dev, (unsigned long)st.st_ino);
    EXPECT_TRUE(std::regex_match(fresh[0], std::regex(want))) << fresh[0];
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(md + "new/" + fresh[0]), "Delivered-To: d@example.com\nSubject: x\n\nb\n");

    // A second message beside the first.
    ASSERT_EQ(copy(md), 0);
    // Both copies may fall in the same second. The first file still exists, so the second has
    // another inode and therefore another name.
    EXPECT_EQ(names_in(md + "new").size(), 2u);
}

TEST_F(MaildirCopy, a_maildir_below_a_file_fails_with_the_default_status) {
    // With a regular file as a parent, open() fails with ENOTDIR rather than ENOENT, so no
    // directory is attempted. mbox_dsn() has no case for that error and hands back the default,
    // "4.2.0".
    write_file(dir.file("plain"), "");
    EXPECT_EQ(copy(dir.file("plain/Maildir/")), MAIL_COPY_FAIL_WRITE);
    EXPECT_EQ(err, ENOTDIR);
    EXPECT_STREQ(vstring_str(why->status), "4.2.0");
    std::string reason = vstring_str(why->reason);
    // The reason is compared only up to "tmp/", since the file name after it holds the time and
    // process id.
    EXPECT_EQ(reason.rfind("create maildir file " + dir.file("plain/Maildir/tmp/"), 0), 0u)
        << reason;
}

} // namespace
