/*
 * Checks the id arithmetic on fixed values, then runs whole scans over real files in a temporary
 * queue tree. The scan tests cannot choose an inode number, so they create a file under a passing
 * name, learn its inode and then rename it to an id that does or does not match. Each scan test
 * starts with a new log capture and zeroed counters, since both outlive a single scan. Results are
 * read from the file names left behind, the counters and the captured warnings.
 */
#include "log_capture.h"
#include "mail_queue.h"
#include "queueadmin.h"
#include "safe_ultostr.h"
#include "temp_queue_tree.h"
#include "vstring.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

std::string base(unsigned long value, int radix, int pad) {
    VSTRING *buf = vstring_alloc(20);
    std::string text = safe_ultostr(buf, value, radix, pad, '0');
    vstring_free(buf);
    return text;
}

// A long id as the queue writes it: seconds, microseconds, "z", inode.
std::string long_id(unsigned long usec, unsigned long inode) {
    // Six digits of seconds and four of microseconds put exactly ten characters before the "z",
    // the fewest that a long id may have.
    return base(1700000000, 52, 6) + base(usec, 52, 4) + "z" + base(inode, 51, 0);
}

// Covers both id forms along with text that is too short, not hexadecimal, prefixed with "0x",
// overflowing or missing after the "z". In the last case the second "z" is the separator, so
// nothing follows it either.
TEST(QueueadminId, InodeOfShortAndLongIds) {
    struct {
        std::string id;
        int result;
        unsigned long inode;
    } cases[] = {
        {"ABCDE1F", 0, 0x1F},
        {"0000112345", 0, 0x12345},
        {"ABCDE", -1, 0},
        {"ABCDEXY", -1, 0},
        {"ABCDE0x1F", -1, 0},
        {"ABCDE1FFFFFFFFFFFFFFFFF", -1, 0},
        {long_id(123, 4567), 0, 4567},
        {base(1, 52, 6) + "BCDFz", -1, 0}, // nothing after the "z"
        {base(1, 52, 6) + "BCDFzz", -1, 0},
    };

    for (const auto &c : cases) {
        unsigned long inode = 0;
        EXPECT_EQ(queueadmin_id_inode(c.id.c_str(), &inode), c.result) << c.id;
        // The inode is unspecified after a failure, so it is compared only on success.
        if (c.result == 0) {
            EXPECT_EQ(inode, c.inode) << c.id;
        }
    }
    EXPECT_TRUE(queueadmin_is_long_id(long_id(1, 2).c_str()));
    EXPECT_FALSE(queueadmin_is_long_id("ABCDEzzzz"));
}

TEST(QueueadminId, NewIdKeepsTheTime) {
    struct stat st {};

    st.st_ino = 0xBEEF;
    VSTRING *buf = vstring_alloc(10);
    EXPECT_STREQ(queueadmin_fix_id(buf, "12345ABC", &st, false), "12345BEEF");
    // long_ids does not turn a short id into a long one.
    EXPECT_STREQ(queueadmin_fix_id(buf, "12345ABC", &st, true), "12345BEEF");
    std::string old_long = long_id(0xABCDE, 77);
    // Everything up to and including the "z" must survive; only the inode text changes.
    EXPECT_EQ(queueadmin_fix_id(buf, old_long.c_str(), &st, true),
              old_long.substr(0, old_long.find('z') + 1) + base(0xBEEF, 51, 0));
    // The microseconds 0xABCDE, written in base 52 in the old id, come back as the five
    // hexadecimal digits "ABCDE".
    EXPECT_STREQ(queueadmin_fix_id(buf, old_long.c_str(), &st, false), "ABCDEBEEF");
    vstring_free(buf);
}

class QueueadminScan : public ::testing::Test {
protected:
    // Only deferred and defer are hashed, one level deep. Tests can therefore spell out paths in
    // incoming but must ask mail_queue_path for those in defer.
    temp_queue_tree tree{"hash_queue_names = deferred, defer\nhash_queue_depth = 1\n"};

    void SetUp() override {
        log_capture_start();
        queueadmin_counts = {};
    }

    // A file of mode at path, dated age_sec back; its inode number.
    static ino_t make_file(const std::string &path, mode_t mode, time_t age_sec = 0) {
        int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, mode);
        EXPECT_GE(fd, 0) << path;
        // The umask may have trimmed the mode given to open, and the owner execute bit decides
        // whether a message counts as complete.
        fchmod(fd, mode);
        struct stat st;
        fstat(fd, &st);
        close(fd);
        // Back-dates the modification time, which the purge compares with its one-day limit.
        struct utimbuf times = {time(nullptr) - age_sec, time(nullptr) - age_sec};
        utime(path.c_str(), &times);
        return st.st_ino;
    }

    static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

    static std::string hex(unsigned long value) {
        char text[32];
        snprintf(text, sizeof(text), "%lX", value);
        return text;
    }
};

TEST_F(QueueadminScan, RepairsNamesThatDoNotMatchTheInode) {
    // Made under a name that its inode does not have, with a defer log.
    ino_t inode = make_file("incoming/tmp", 0700);
    // One above the real inode, so a mismatch is certain; the rename below keeps the inode.
    std::string old_id = "ABCDE" + hex(inode + 1);
    std::string new_id = "ABCDE" + hex(inode);
    ASSERT_EQ(rename("incoming/tmp", ("incoming/" + old_id).c_str()), 0);
    std::string old_log = mail_queue_path(nullptr, "defer", old_id.c_str());
    // defer is hashed, so the log's subdirectory must exist before the file can be created.
    mail_queue_mkdirs(old_log.c_str());
    make_file(old_log, 0600);

    // defer comes first, so the first scan has already left it when the message's repair renames
    // the log. In the other order the same scan would take "#FIX" off the log again, and the check
    // for that name would fail.
    const char *const list[] = {"defer", "incoming", nullptr};
    int left = queueadmin_scan(list, QA_STRUCT | QA_HOLD_ALL);
    EXPECT_EQ(left, QA_STRUCT) << "the moves wait for the names to settle";
    EXPECT_EQ(queueadmin_counts.mismatches, 1);
    EXPECT_TRUE(exists("incoming/" + new_id + "#FIX"));
    EXPECT_TRUE(exists(mail_queue_path(nullptr, "defer", new_id.c_str()) + std::string("#FIX")));

    // The second scan takes "#FIX" off both names. With QA_HOLD_ALL gone from left, the message
    // stays in incoming.
    queueadmin_scan(list, left);
    EXPECT_TRUE(exists("incoming/" + new_id));
    EXPECT_TRUE(exists(mail_queue_path(nullptr, "defer", new_id.c_str())));
    EXPECT_FALSE(exists("incoming/" + old_id));
    EXPECT_EQ(queueadmin_counts.fixed, 1) << "log files are not counted";
}

TEST_F(QueueadminScan, PurgeAndBogusNames) {
    // Mode 0600 marks both files incomplete, so age alone decides: 172800 seconds is past the
    // 86400 limit, 43200 is not. Their names match their inodes, which keeps the name repair out
    // of the result.
    ino_t stale = make_file("incoming/s", 0600, 2 * 86400);
    ASSERT_EQ(rename("incoming/s", ("incoming/ABCDE" + hex(stale)).c_str()), 0);
    ino_t young = make_file("incoming/y", 0600, 12 * 3600);
    ASSERT_EQ(rename("incoming/y", ("incoming/ABCDE" + hex(young)).c_str()), 0);
    // Complete files, so the purge passes them by. A bad name earns a warning but never removal;
    // in "ABCDEXYZ" the text after the fifth character is not hexadecimal.
    make_file("incoming/bad.name", 0700);
    make_file("incoming/ABCDEXYZ", 0700);

    const char *const list[] = {"incoming", nullptr};
    queueadmin_scan(list, QA_STRUCT | QA_PURGE);
    EXPECT_FALSE(exists("incoming/ABCDE" + hex(stale)));
    EXPECT_TRUE(exists("incoming/ABCDE" + hex(young)));
    EXPECT_TRUE(exists("incoming/bad.name"));
    EXPECT_TRUE(exists("incoming/ABCDEXYZ"));
    std::vector<std::string> warned = logged_texts(MSG_WARN);
    // Directory order is not fixed, so the warnings are sorted before the comparison.
    std::sort(warned.begin(), warned.end());
    EXPECT_EQ(warned, (std::vector<std::string>{"bogus file name: incoming/ABCDEXYZ",
                                                "bogus file name: incoming/bad.name"}));
}

} // namespace
