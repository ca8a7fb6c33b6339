// vstream_popen_test.cpp - talking to a command over a stream.
#include "exec_command.h"
#include "test_support.h"
#include "vstream.h"
#include "vstream_popen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace {

// The numeric id the privileged test switches to, for both user and group; it shows up as 65534 in
// the output of id.
constexpr uid_t nobody = 65534;

// The typed entries pass exactly the types that vstream_popen() reads.
template <typename T> constexpr bool gid_takes = requires(T v) {
    vstream_popen(O_RDWR, CA_VSTREAM_POPEN_GID(v), CA_VSTREAM_POPEN_END);
};

// A requires-expression only asks whether the call would compile. Nothing is evaluated, so no
// process is started by these checks.
template <typename T> constexpr bool waitpid_takes = requires(T v) {
    vstream_popen(O_RDWR, CA_VSTREAM_POPEN_WAITPID_FN(v), CA_VSTREAM_POPEN_END);
};

template <typename T> constexpr bool command_takes = requires(T v) {
    vstream_popen(O_RDWR, CA_VSTREAM_POPEN_COMMAND(v), CA_VSTREAM_POPEN_END);
};

// Arguments after the ellipsis carry no type to the callee, so a wrong one has to be stopped at
// the call. A gid may come as gid_t or int, but a long is refused.
static_assert(gid_takes<gid_t> && gid_takes<int> && !gid_takes<long>);
static_assert(waitpid_takes<VSTREAM_WAITPID_FN> && !waitpid_takes<int (*)(int)>);
static_assert(command_takes<const char *> && !command_takes<std::nullptr_t> &&
              !command_takes<char **>);

// Ends at end of input, which comes when the command has exited and its socket end is gone; a
// command that keeps running would block the caller here.
std::string read_all(VSTREAM *fp) {
    std::string text;
    for (int ch; (ch = VSTREAM_GETC(fp)) != VSTREAM_EOF;)
        text.push_back((char)ch);
    return text;
}

TEST(vstream_popen, round_trip_with_a_command_line) {
    VSTREAM *fp =
        vstream_popen(O_RDWR, CA_VSTREAM_POPEN_COMMAND("read line; echo \"got:$line\"; exit 3"),
                      CA_VSTREAM_POPEN_END);
    ASSERT_NE(fp, nullptr);
    vstream_fputs("hello\n", fp);
    ASSERT_EQ(vstream_fflush(fp), 0);
    // The shell reads "hello", answers with one line and exits with 3. The text arrives through
    // the same stream that carried the input, and the 3 comes back from vstream_pclose().
    EXPECT_EQ(read_all(fp), "got:hello\n");
    EXPECT_EQ(vstream_pclose(fp), 3);
}

TEST(vstream_popen, vector_runs_with_ids_environment_and_path) {
    // Only root may switch to another user and group id.
    require_root();
    const char *argv[] = {"sh", "-c", "echo $PATH; id -u; id -g; echo ${VT_E}${VT_GONE}", nullptr};
    // Names and values alternate in this list, so VT_E gets the value "e". VT_GONE adds nothing to
    // the last line of output.
    const char *env[] = {"VT_E", "e", nullptr};
    const char *exports[] = {"VT_GONE=", nullptr};
    VSTREAM *fp = vstream_popen(O_RDWR, CA_VSTREAM_POPEN_ARGV(argv), CA_VSTREAM_POPEN_UID(nobody),
                                CA_VSTREAM_POPEN_GID(nobody), CA_VSTREAM_POPEN_ENV(env),
                                CA_VSTREAM_POPEN_EXPORT(exports), CA_VSTREAM_POPEN_END);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(read_all(fp), std::string(EXEC_COMMAND_PATH) + "\n65534\n65534\ne\n");
    EXPECT_EQ(vstream_pclose(fp), 0);
}

TEST(vstream_popen, later_commands_do_not_inherit_the_stream) {
    VSTREAM *first = vstream_popen(O_RDWR, CA_VSTREAM_POPEN_COMMAND("cat"), CA_VSTREAM_POPEN_END);
    ASSERT_NE(first, nullptr);
    // The second shell looks up the first stream's descriptor number in its own descriptor table,
    // since $$ is its own process id. The first stream stays open in the parent meanwhile, so the
    // fork did copy that number and only the exec can have closed it.
    std::string probe = "if [ -e /proc/$$/fd/" + std::to_string(vstream_fileno(first)) +
                        " ]; then echo leaked; else echo closed; fi";
    const char *argv[] = {"sh", "-c", probe.c_str(), nullptr};
    VSTREAM *second = vstream_popen(O_RDWR, CA_VSTREAM_POPEN_ARGV(argv), CA_VSTREAM_POPEN_END);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(read_all(second), "closed\n");
    EXPECT_EQ(vstream_pclose(second), 0);
    // Closing the stream ends the input of cat, which then exits with 0.
    EXPECT_EQ(vstream_pclose(first), 0);
}

int waits_seen;

pid_t counting_waitpid(pid_t pid, int *status, int options) {
    waits_seen++;
    return waitpid(pid, status, options);
}

TEST(vstream_popen, close_reports_the_signal_and_uses_the_given_wait_function) {
    // The counter is shared by the whole process, so it starts from zero here. One call is
    // expected for one process that is waited for without interruption.
    waits_seen = 0;
    VSTREAM *fp = vstream_popen(
        O_RDWR, CA_VSTREAM_POPEN_COMMAND("kill -TERM $$"), CA_VSTREAM_POPEN_SHELL("/bin/sh -c"),
        CA_VSTREAM_POPEN_WAITPID_FN(counting_waitpid), CA_VSTREAM_POPEN_END);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(vstream_pclose(fp), 15);
    EXPECT_EQ(waits_seen, 1);
}

TEST(vstream_popen, contract_violations_are_panics) {
    const char *argv[] = {"true", nullptr};
    EXPECT_DEATH(vstream_popen(O_RDWR, CA_VSTREAM_POPEN_ARGV(argv),
                               CA_VSTREAM_POPEN_COMMAND("true"), CA_VSTREAM_POPEN_END),
                 "vstream_parse_args: got VSTREAM_POPEN_ARGV and VSTREAM_POPEN_COMMAND");
    EXPECT_DEATH(vstream_popen(O_RDWR, CA_VSTREAM_POPEN_END),
                 "vstream_parse_args: missing VSTREAM_POPEN_ARGV or VSTREAM_POPEN_COMMAND");
    // With only a uid given, the gid is still 0, which is what the panic reports. In the next case
    // the uid is 0 and is checked first.
    EXPECT_DEATH(vstream_popen(O_RDWR, CA_VSTREAM_POPEN_ARGV(argv), CA_VSTREAM_POPEN_UID(nobody),
                               CA_VSTREAM_POPEN_END),
                 "vstream_parse_args: privileged gid");
    EXPECT_DEATH(vstream_popen(O_RDWR, CA_VSTREAM_POPEN_ARGV(argv), CA_VSTREAM_POPEN_UID(0),
                               CA_VSTREAM_POPEN_GID(nobody), CA_VSTREAM_POPEN_END),
                 "vstream_parse_args: privileged uid");
    EXPECT_DEATH(vstream_popen(O_RDWR, CA_VSTREAM_POPEN_ARGV(argv), 42, CA_VSTREAM_POPEN_END),
                 "vstream_parse_args: unknown key: 42");
    // A stream from vstream_fdopen() has no pid. The panic happens in the child made by the death
    // test, so this process still has its stream open and closes it afterwards.
    VSTREAM *plain = vstream_fdopen(open("/dev/null", O_RDONLY), O_RDONLY);
    EXPECT_DEATH(vstream_pclose(plain), "vstream_pclose: stream has no process");
    vstream_fclose(plain);
}

} // namespace
