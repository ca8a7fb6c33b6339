// Open failures of a maildrop file: only what says the file is not mail
// removes it; a failure of this process or of the disk keeps it.
#include "log_capture.h"
#include "mail_params.h"
#include "pickup.h"
#include "pickup_private.h"
#include "vstring.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

// Makes pickup_file() fail at its first step and checks both its result and its warnings.
// open_errno carries each case's error to failing_open(), which pickup_open_fn() installs in place
// of the real opener. As pickup_file() returns before it connects, neither a file nor a cleanup
// service is needed.
int open_errno;

VSTREAM *failing_open(const char *, struct stat *, VSTRING *why) {
    errno = open_errno;
    vstring_sprintf(why, "cannot open file: %m");
    // Set again because formatting the text may change errno, which pickup_file() reads right
    // after the call.
    errno = open_errno;
    return nullptr;
}

} // namespace

TEST(pickup_file, open_failures_remove_only_what_is_not_mail) {
    struct {
        int err;
        int result;
        std::vector<std::string> warnings;
    } cases[] = {
        {.err = EMFILE,
         .result = KEEP_MESSAGE_FILE,
         .warnings = {"open input file maildrop/A1: cannot open file: Too many open files"}},
        {.err = EIO,
         .result = KEEP_MESSAGE_FILE,
         .warnings = {"open input file maildrop/A1: cannot open file: Input/output error"}},
        {.err = EACCES,
         .result = KEEP_MESSAGE_FILE,
         .warnings = {"open input file maildrop/A1: cannot open file: Permission denied",
                      "if this file was created by Vantrel < 1.1, then you may have to chmod "
                      "a+r /q/maildrop/A1"}},
        {.err = EPERM,
         .result = REMOVE_MESSAGE_FILE,
         .warnings = {"open input file maildrop/A1: cannot open file: Operation not permitted"}},
        {.err = ENOENT, .result = REMOVE_MESSAGE_FILE, .warnings = {}},
    };

    PICKUP_OPEN_FN saved = pickup_open_fn(failing_open);
    char queue_dir[] = "/q";
    char *saved_queue_dir = var_queue_dir;
    // Gives the chmod hint a known directory, so the expected text can read /q/maildrop/A1.
    var_queue_dir = queue_dir;
    for (const auto &c : cases) {
        // Restarted for each case, so that the last one can expect no warnings at all.
        log_capture_start();
        open_errno = c.err;
        PICKUP_INFO info;
        pickup_init(&info);
        char path[] = "maildrop/A1";
        // A stack array will do, since pickup_free() does not release the path.
        info.path = path;
        EXPECT_EQ(pickup_file(&info), c.result) << c.err;
        EXPECT_EQ(logged_texts(MSG_WARN), c.warnings) << c.err;
        pickup_free(&info);
    }
    var_queue_dir = saved_queue_dir;
    pickup_open_fn(saved);
}
