// The start-up steps of the commands, each in a child process: they change
// descriptors, limits and the exit path of the whole process.
#include "cmd_setup.h"
#include "file_limit.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "msg.h"
#include "sys_exits.h"
#include "test_support.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exercises each start-up step in a child process, so that closed descriptors, a lowered file
// limit or a fatal exit cannot disturb the test program. The child gathers its findings as a list
// of conditions and exits with the position of the first false one, which the parent prints on
// failure. Where the exit path or the log prefix is itself under test, the parent looks at the
// exit status or the captured standard error instead.
bool is_dev_null(int fd) {
    struct stat st;
    struct stat null_st;
    return fstat(fd, &st) == 0 && stat("/dev/null", &null_st) == 0 &&
           st.st_rdev == null_st.st_rdev && S_ISCHR(st.st_mode);
}

// Exits with 0 when every check holds, else with the number of the first
// that failed, so that the parent can tell which.
[[noreturn]] void exit_with_checks(std::initializer_list<bool> checks) {
    int n = 1;
    for (bool ok : checks) {
        if (!ok)
            _exit(n);
        n++;
    }
    _exit(0);
}

} // namespace

TEST(cmd_setup, stdio_fills_missing_descriptors_and_closes_strays) {
    for (int flags : {0, CMD_SETUP_CLOSE_OTHERS}) {
        child_result r = run_in_child([flags] {
            // Opened while standard input is still in place, so the stray does not take the slot
            // that is about to be emptied.
            int stray = open("/dev/null", O_RDONLY);
            (void)close(STDIN_FILENO);
            // 99 is the last descriptor that CMD_SETUP_CLOSE_OTHERS closes and 100 the first that
            // it leaves open, so this pair marks the edge of the range.
            int high = dup2(stray, 99);
            int beyond = dup2(stray, 100);
            umask(077);
            cmd_setup_stdio(flags, EX_OSERR);
            bool closed = flags & CMD_SETUP_CLOSE_OTHERS;
            // The mask can be read only by setting another one.
            mode_t mask = umask(0);
            exit_with_checks({is_dev_null(STDIN_FILENO), mask == 022,
                              (fcntl(stray, F_GETFD) < 0) == closed,
                              (fcntl(high, F_GETFD) < 0) == closed, fcntl(beyond, F_GETFD) >= 0});
        });
        // The checks count from 1: standard input, mask, stray, descriptor 99, descriptor 100.
        EXPECT_TRUE(r.exited_with(0)) << "flags " << flags << ": check " << WEXITSTATUS(r.status);
    }
}

TEST(cmd_setup, logging_takes_the_last_name_component) {
    struct {
        const char *argv0;
        const char *name;
    } cases[] = {
        {.argv0 = "/usr/sbin/mailq", .name = "mailq"},
        {.argv0 = "mailsubmit", .name = "mailsubmit"},
        {.argv0 = "/odd/", .name = "/odd/"},
    };

    for (const auto &c : cases) {
        child_result r = run_in_child([&c] {
            const char *name = cmd_setup_logging(c.argv0, CMD_SETUP_LOG_STDERR);
            const char *param = mail_conf_lookup(VAR_PROCNAME);
            // Shows that the name reached the standard error logger as well as the variable and
            // the parameter. For "/odd/" nothing follows the last slash, so the whole string is
            // the prefix.
            msg_warn("w");
            exit_with_checks({strcmp(name, c.name) == 0, strcmp(var_procname, c.name) == 0,
                              param != nullptr && strcmp(param, c.name) == 0});
        });
        EXPECT_TRUE(r.exited_with(0)) << c.argv0 << ": check " << WEXITSTATUS(r.status);
        EXPECT_EQ(r.err, std::string(c.name) + ": warning: w\n");
    }
}

TEST(cmd_setup, fatal_errors_without_a_status_take_the_command_default) {
    child_result plain = run_in_child([] {
        cmd_setup_fatal_status(EX_TEMPFAIL);
        msg_fatal("configuration");
    });
    EXPECT_TRUE(plain.exited_with(EX_TEMPFAIL)) << plain.status;

    // A status given in the call wins over the command's default.
    child_result named = run_in_child([] {
        cmd_setup_fatal_status(EX_TEMPFAIL);
        msg_fatal_status(EX_NOPERM, "not allowed");
    });
    EXPECT_TRUE(named.exited_with(EX_NOPERM)) << named.status;

    child_result config = run_in_child([] {
        cmd_setup_config_dir("/some/where", EX_UNAVAILABLE);
        const char *value = getenv("MAIL_CONFIG");
        exit_with_checks({value != nullptr && strcmp(value, "/some/where") == 0});
    });
    EXPECT_TRUE(config.exited_with(0)) << config.status;
}

TEST(cmd_setup, file_limit_follows_a_smaller_message_size_limit) {
    temp_dir dir;
    std::string path = dir.file("big");
    child_result r = run_in_child([&path] {
        off_t before = get_file_limit();
        // Zero means no message limit, so the file limit found at the start must survive the call.
        var_message_limit = 0;
        cmd_setup_file_limit();
        bool unlimited_kept = get_file_limit() == before;
        var_message_limit = 1000;
        cmd_setup_file_limit();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        char data[2000] = {};
        // Of the 2000 bytes only 1000 fit under the limit, so this write comes back short. The
        // next one starts at the limit and fails with EFBIG, which the child can report only if
        // SIGXFSZ does not end it first.
        ssize_t written = write(fd, data, sizeof(data));
        ssize_t beyond = write(fd, data, sizeof(data));
        exit_with_checks({unlimited_kept, get_file_limit() == 1000, written == 1000,
                          beyond < 0 && errno == EFBIG});
    });
    EXPECT_TRUE(r.exited_with(0)) << "check " << WEXITSTATUS(r.status);
}

TEST(cmd_setup, environment_asks_for_verbose_logging_and_the_debugger) {
    child_result r = run_in_child([] {
        // An empty value is enough, because only the presence of the variable is tested.
        setenv("MAIL_VERBOSE", "", 1);
        unsetenv("MAIL_DEBUG");
        msg_verbose = 0;
        CMD_SETUP_ENV env = cmd_setup_env();
        exit_with_checks({env.verbose, !env.debug, msg_verbose == 1});
    });
    EXPECT_TRUE(r.exited_with(0)) << "check " << WEXITSTATUS(r.status);
}

TEST(cmd_setup, start_takes_the_first_three_steps) {
    child_result r = run_in_child([] {
        (void)close(STDIN_FILENO);
        // Differs from the expected 022, so that the check below proves the mask was set.
        umask(077);
        setenv("MAIL_VERBOSE", "", 1);
        msg_verbose = 0;
        const char *name = cmd_setup_start("/usr/sbin/kick", CMD_SETUP_LOG_STDERR, EX_OSERR);
        msg_warn("w");
        mode_t mask = umask(0);
        exit_with_checks(
            {is_dev_null(STDIN_FILENO), mask == 022, msg_verbose == 1, strcmp(name, "kick") == 0});
    });
    EXPECT_TRUE(r.exited_with(0)) << "check " << WEXITSTATUS(r.status);
    EXPECT_EQ(r.err, "kick: warning: w\n");
}
