// mail_queue_test.cpp - queue names, ids, hashed paths and queue files in a
// temporary queue tree.
#include "file_id.h"
#include "log_capture.h"
#include "mail_open_ok.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_queue.h"
#include "mail_scan_dir.h"
#include "mark_corrupt.h"
#include "msg_private.h"
#include "mymalloc.h"
#include "opened.h"
#include "remove.h"
#include "safe_ultostr.h"
#include "scan_dir.h"
#include "temp_queue_tree.h"
#include "vstream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A result of 0 stands for a file that cannot be examined. lstat() reports on a symbolic link
// itself, not on its target.
mode_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Returns 0 on failure, so a caller can test the number before comparing an id with it.
ino_t inode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every name in dir, sorted.
std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(mail_queue, names_and_ids) {
    // The lengths sit on both sides of each limit: 100 and 101 for queue names, 255 and 256 for
    // ids. "A_B" shows the difference in characters, as an underscore is accepted in an id but not
    // in a queue name. The last row holds bytes outside ASCII.
    struct {
        std::string text;
        int name_ok, id_ok;
    } cases[] = {
        {"deferred", 1, 1},
        {std::string(100, 'a'), 1, 1},
        {std::string(101, 'a'), 0, 1},
        {std::string(255, 'A'), 0, 1},
        {std::string(256, 'A'), 0, 0},
        {"with-hyphen", 0, 0},
        {"A_B", 0, 1},
        {"", 0, 0},
        {"a/b", 0, 0},
        {"caf\xc3\xa9", 0, 0},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(mail_queue_name_ok(c.text.c_str()), c.name_ok) << c.text;
        EXPECT_EQ(mail_queue_id_ok(c.text.c_str()), c.id_ok) << c.text;
    }
}

TEST(mail_queue, hashed_paths) {
    temp_queue_tree tree;
    // A long id whose seconds part holds "z": the four characters before
    // the last "z" are the microseconds 0x3A1F2.
    const char *long_id = "0zB3cz1h2Bz1D04B7";

    // With an empty main_cf, "deferred" and "defer" get one level and "incoming" none. At depth 2
    // a one-letter id runs out of characters, and the second level becomes "_". The long id lands
    // in deferred/3/A, the same directory as the short id with those microseconds.
    struct {
        const char *main_cf, *queue, *id, *want;
    } cases[] = {
        {"", "deferred", "3A1F21D04B7", "deferred/3/3A1F21D04B7"},
        {"", "defer", "3A1F21D04B7", "defer/3/3A1F21D04B7"},
        {"", "incoming", "3A1F21D04B7", "incoming/3A1F21D04B7"},
        {"hash_queue_names = Deferred\nhash_queue_depth = 2\n", "deferred", "3A1F21D04B7",
         "deferred/3/A/3A1F21D04B7"},
        {"hash_queue_names = Deferred\nhash_queue_depth = 2\n", "defer", "3A1F21D04B7",
         "defer/3A1F21D04B7"},
        {"hash_queue_depth = 2\n", "deferred", "X", "deferred/X/_/X"},
        {"hash_queue_depth = 2\n", "deferred", long_id, "deferred/3/A/0zB3cz1h2Bz1D04B7"},
        {"hash_queue_names = incoming,\tactive\n", "active", "Q7", "active/Q/Q7"},
    };

    for (const auto &c : cases) {
        // The cases share one process, so the reloads also check that the list of hashed queues is
        // split again when hash_queue_names changes.
        tree.reload(c.main_cf);
        EXPECT_STREQ(mail_queue_path(nullptr, c.queue, c.id), c.want) << c.main_cf;
        // The expected directory is the expected path up to and including its last slash:
        // "deferred/3/3A1F21D04B7" gives "deferred/3/".
        std::string dir = c.want;
        dir.erase(dir.rfind('/') + 1);
        EXPECT_EQ(mail_queue_dir(nullptr, c.queue, c.id), dir);
    }
}

TEST(mail_queue, bad_names_panic) {
    msg_exit_pause(0);
    temp_queue_tree tree;
    // The panic names mail_queue_dir although mail_queue_path() is called, because the path
    // function leaves the checks to it. The pattern is a regular expression, hence the escaped
    // dots in the next one.
    EXPECT_DEATH(mail_queue_path(nullptr, "bad-name", "ABC"),
                 "mail_queue_dir: bad queue name: bad-name");
    EXPECT_DEATH(mail_queue_dir(nullptr, "deferred", "../x"),
                 "mail_queue_dir: bad queue id: \\.\\./x");
    EXPECT_DEATH(mail_queue_mkdirs("noslash"), "mail_queue_mkdirs: no slash in: noslash");
}

// The id that mail_queue_enter() made, checked against the file's inode
// and the time it reported.
TEST(mail_queue, enter_makes_ids_from_time_and_inode) {
    for (const char *main_cf : {"", "enable_long_queue_ids = yes\n"}) {
        // Each form of id gets a fresh tree, so the listing further down can hold nothing but the
        // file of this pass.
        temp_queue_tree tree(main_cf);
        struct timeval tv;
        VSTREAM *stream = mail_queue_enter(MAIL_QUEUE_INCOMING, 0600, &tv);
        ASSERT_NE(stream, nullptr);
        std::string path = VSTREAM_PATH(stream);
        ASSERT_EQ(path.rfind("incoming/", 0), 0u) << path;
        // "incoming" is not hashed by default, so everything after the slash is the id.
        std::string id = path.substr(strlen("incoming/"));
        ino_t ino = inode_of(path);
        ASSERT_NE(ino, 0u) << path;
        EXPECT_EQ(mode_of(path), 0600u);
        if (*main_cf == 0) {
            char want[64];
            // A short id is built the same way in make_queue_id(); the file id is the inode number
            // in upper case hex.
            snprintf(want, sizeof(want), "%05X%lX", (unsigned)tv.tv_usec, (unsigned long)ino);
            EXPECT_EQ(id, want);
        } else {
            // The last "z" is the separator: the base 51 part behind it has no such digit, while
            // the base 52 parts before it may. Six digits of seconds and four of microseconds put
            // it at offset 10 or later.
            size_t sep = id.rfind('z');
            ASSERT_GE(sep, 10u) << id;
            EXPECT_EQ(safe_strtoul(id.substr(0, sep - 4).c_str(), nullptr, 52),
                      (unsigned long)tv.tv_sec);
            EXPECT_EQ(safe_strtoul(id.substr(sep - 4, 4).c_str(), nullptr, 52),
                      (unsigned long)tv.tv_usec);
            EXPECT_EQ(safe_strtoul(id.substr(sep + 1).c_str(), nullptr, 51), (unsigned long)ino);
            // The open file gives the same file id after the rename as before it, since its inode
            // stays the same.
            EXPECT_STREQ(get_file_id_fd(vstream_fileno(stream), 1), id.substr(sep + 1).c_str());
        }
        EXPECT_TRUE(mail_queue_id_ok(id.c_str()));
        // Only the named file remains: no temporary name.
        EXPECT_EQ(names_in(tree.path("incoming")), std::set<std::string>{id});
        EXPECT_EQ(vstream_fputs("data", stream), 0);
        EXPECT_EQ(vstream_fclose(stream), 0);
        EXPECT_EQ(read_file(tree.path(path)), "data");
    }
}

TEST(mail_queue, enter_makes_hash_directories) {
    temp_queue_tree tree("hash_queue_names = incoming\nhash_queue_depth = 2\n");
    VSTREAM *stream = mail_queue_enter(MAIL_QUEUE_INCOMING, 0600, nullptr);
    ASSERT_NE(stream, nullptr);
    std::string path = VSTREAM_PATH(stream);
    std::string id = path.substr(path.rfind('/') + 1);
    // A short id is its own hash input, so the two levels are its first two characters, which are
    // the leading hex digits of the microseconds.
    EXPECT_EQ(path, std::string("incoming/") + id[0] + "/" + id[1] + "/" + id);
    EXPECT_EQ(mode_of(tree.path(path)), 0600u);
    vstream_fclose(stream);
}

TEST(mail_queue, open_rename_and_remove) {
    temp_queue_tree tree;
    errno = 0;
    EXPECT_EQ(mail_queue_open("deferred", "AB12", O_RDWR, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);

    VSTREAM *stream = mail_queue_open("deferred", "AB12", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_NE(stream, nullptr);
    EXPECT_STREQ(VSTREAM_PATH(stream), "deferred/A/AB12");
    vstream_fclose(stream);

    EXPECT_EQ(mail_queue_rename("AB12", "deferred", "active"), 0);
    EXPECT_TRUE(std::filesystem::exists("active/AB12"));
    EXPECT_EQ(mail_queue_rename("AB12", "active", "defer"), 0);
    EXPECT_TRUE(std::filesystem::exists("defer/A/AB12"));
    errno = 0;
    // The file is in "defer" by now, so the source is missing. Making the target's directory and
    // trying again does not change that error.
    EXPECT_EQ(mail_queue_rename("AB12", "active", "hold"), -1);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_EQ(mail_queue_remove("defer", "AB12"), 0);
    EXPECT_FALSE(std::filesystem::exists("defer/A/AB12"));
    EXPECT_EQ(mail_queue_remove("defer", "AB12"), -1);
}

// A move never replaces a file of the same name in the target queue
// (flat or hashed): both stay, and the move is a warning and EEXIST.
TEST(mail_queue, rename_keeps_an_existing_target) {
    temp_queue_tree tree;

    // The moves go from flat to flat, from flat to hashed and from hashed to flat, so the refusal
    // does not depend on how either queue is laid out.
    const struct {
        const char *from_queue, *from_path, *to_queue, *to_path;
    } cases[] = {
        {"incoming", "incoming/CD34", "active", "active/CD34"},
        {"active", "active/CD34", "deferred", "deferred/C/CD34"},
        {"deferred", "deferred/C/CD34", "hold", "hold/CD34"},
    };

    log_capture_start();
    for (const auto &c : cases) {
        for (const char *path : {c.from_path, c.to_path})
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_file(c.from_path, "moving");
        write_file(c.to_path, "already there");
        // The log is compared as a whole, so the warnings of earlier cases must be gone.
        log_capture_clear();
        errno = 0;
        EXPECT_EQ(mail_queue_rename("CD34", c.from_queue, c.to_queue), -1) << c.to_queue;
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(read_file(c.from_path), "moving");
        EXPECT_EQ(read_file(c.to_path), "already there");
        EXPECT_EQ(logged_texts(MSG_WARN),
                  std::vector<std::string>{std::string("CD34: not moved from queue ") +
                                           c.from_queue + " to queue " + c.to_queue + ": " +
                                           c.to_path + " exists"});
        // The target of one case is the source of the next, so both files are removed before it
        // starts.
        std::filesystem::remove(c.from_path);
        std::filesystem::remove(c.to_path);
    }
}

TEST(mail_queue, remove_with_dont_remove_replaces_nothing) {
    temp_queue_tree tree("dont_remove = 1\n");
    write_file("active/Q7", "message");
    write_file("saved/Q7", "older");
    write_file("saved/Q7+", "oldest");
    // The call reports success though the message is kept: it moves to "saved", with a "+" added
    // until the name is free. Q7 and Q7+ are taken, so it becomes Q7++.
    EXPECT_EQ(mail_queue_remove("active", "Q7"), 0);
    EXPECT_FALSE(std::filesystem::exists("active/Q7"));
    EXPECT_EQ(read_file("saved/Q7++"), "message");
    EXPECT_EQ(read_file("saved/Q7"), "older");
    EXPECT_EQ(read_file("saved/Q7+"), "oldest");
}

TEST(mail_queue, open_ok_decides_what_a_scan_opens) {
    temp_queue_tree tree;
    log_capture_start();
    // The mode decides between READY and BUSY: a file with 0700 is opened, one with 0600 is passed
    // over without a warning.
    write_file("active/READY", "x");
    chmod("active/READY", 0700);
    write_file("active/BUSY", "x");
    chmod("active/BUSY", 0600);
    write_file("active/LINKED", "x");
    chmod("active/LINKED", 0700);
    // LINKED now has a name in two queues, and making the second one also renews the file's status
    // change time.
    ASSERT_EQ(link("active/LINKED", "hold/LINKED"), 0);
    mkdir("active/DIR", 0700);
    ASSERT_EQ(symlink("READY", "active/SYMLINK"), 0);

    struct {
        const char *queue, *id;
        int want;
        const char *warning; // or null
    } cases[] = {
        {"active", "READY", MAIL_OPEN_YES, nullptr},
        {"active", "BUSY", MAIL_OPEN_NO, nullptr},
        {"active", "LINKED", MAIL_OPEN_YES, nullptr}, // status changed just now
        {"active", "GONE", MAIL_OPEN_NO, nullptr},
        {"active", "DIR", MAIL_OPEN_NO, "active/DIR: uid "},
        {"active", "SYMLINK", MAIL_OPEN_NO, "active/SYMLINK: uid "},
        {"bad-queue", "READY", MAIL_OPEN_NO, "bad mail queue name: bad-queue"},
        {"active", "bad.id", MAIL_OPEN_NO, nullptr},
    };

    for (const auto &c : cases) {
        log_capture_clear();
        struct stat st;
        const char *path = nullptr;
        EXPECT_EQ(mail_open_ok(c.queue, c.id, &st, &path), c.want) << c.id;
        auto warnings = logged_texts(MSG_WARN);
        if (c.warning == nullptr) {
            // The text after << is evaluated just when the check fails, so warnings[0] is not read
            // from an empty list.
            EXPECT_TRUE(warnings.empty()) << c.id << ": " << warnings[0];
        } else {
            ASSERT_EQ(warnings.size(), 1u) << c.id;
            // Comparing the start is enough, because the text that follows "uid " depends on who
            // runs the test.
            EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        }
    }
    struct stat st;
    const char *path;
    ASSERT_EQ(mail_open_ok("active", "READY", &st, &path), MAIL_OPEN_YES);
    EXPECT_STREQ(path, "active/READY");
    EXPECT_EQ(st.st_ino, inode_of("active/READY"));
}

TEST(mail_queue, mark_corrupt_makes_the_file_read_only) {
    temp_queue_tree tree;
    log_capture_start();
    VSTREAM *stream = mail_queue_enter(MAIL_QUEUE_INCOMING, 0700, nullptr);
    std::string path = VSTREAM_PATH(stream);
    // The result is -1 even though the mode change works, taking the file from 0700 to 0400.
    // Without its execute bit the file is then refused by mail_open_ok().
    EXPECT_EQ(mark_corrupt(stream), -1);
    EXPECT_EQ(mode_of(path), 0400u);
    EXPECT_EQ(last_logged(), "corrupted queue file: " + path);
    vstream_fclose(stream);
    struct stat st;
    const char *found;
    // Nine is the length of "incoming/", so substr(9) leaves the bare id.
    EXPECT_EQ(mail_open_ok("incoming", path.substr(9).c_str(), &st, &found), MAIL_OPEN_NO);
}

TEST(mail_queue, scan_enters_hash_directories) {
    temp_queue_tree tree("hash_queue_depth = 2\n");
    std::set<std::string> want;
    // "3A1F21D04B7" and "3B00001" share deferred/3 and part at the second level, while "Q7" spends
    // both its characters on levels. The scan has to return these ids and none of the directory
    // names on the way.
    for (const char *id : {"3A1F21D04B7", "3B00001", "AB12", "Q7"}) {
        VSTREAM *stream = mail_queue_open("deferred", id, O_RDWR | O_CREAT, 0600);
        ASSERT_NE(stream, nullptr) << id;
        vstream_fclose(stream);
        want.insert(id);
    }
    SCAN_DIR *scan = scan_dir_open("deferred");
    std::set<std::string> seen;
    while (const char *name = mail_scan_dir_next(scan))
        seen.insert(name);
    // Asking again after the end must give null again.
    EXPECT_EQ(mail_scan_dir_next(scan), nullptr);
    scan_dir_close(scan);
    EXPECT_EQ(seen, want);
}

TEST(mail_queue, opened_logs_the_arrival) {
    log_capture_start();
    // An empty text leaves out the part in parentheses altogether, and an empty sender is logged
    // as <>.
    opened("3A1F21D04B7", "a@example.org", 1234, 2, "%s", "");
    opened("3A1F21D04B7", "", 5, 1, "queued as %s", "X1");
    EXPECT_EQ(logged_texts(MSG_INFO),
              (std::vector<std::string>{"3A1F21D04B7: from=<a@example.org>, size=1234, nrcpt=2",
                                        "3A1F21D04B7: from=<>, size=5, nrcpt=1 (queued as X1)"}));
}

TEST(mail_queue, endpoint_path) {
    char *path = mail_pathname(MAIL_CLASS_PUBLIC, "cleanup");
    EXPECT_STREQ(path, "public/cleanup");
    // The joined path is allocated for the caller, who must free it.
    myfree(path);
}

} // namespace
