// spawn_command_test.cpp - commands run as children within a time limit.
#include "exec_command.h"
#include "spawn_command.h"
#include "test_support.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Serves as user id and as group id.
constexpr uid_t nobody = 65534;

// The typed entries pass exactly the types that spawn_command() reads.
template <typename T> constexpr bool time_limit_takes = requires(T v) {
    // A requires-expression only asks whether the call compiles; no command is started.
    spawn_command(CA_SPAWN_CMD_TIME_LIMIT(v), CA_SPAWN_CMD_END);
};

template <typename T> constexpr bool uid_takes = requires(T v) {
    spawn_command(CA_SPAWN_CMD_UID(v), CA_SPAWN_CMD_END);
};

template <typename T> constexpr bool argv_takes = requires(T v) {
    spawn_command(CA_SPAWN_CMD_ARGV(v), CA_SPAWN_CMD_END);
};

// The value is read back with va_arg(ap, int), so a long or a double has to be stopped at compile
// time.
static_assert(time_limit_takes<int> && !time_limit_takes<long> && !time_limit_takes<double>);
// A plain int is accepted as well, which lets the panic test below pass -1.
static_assert(uid_takes<uid_t> && uid_takes<int> && !uid_takes<long>);
// A single string is not an argument vector, and a literal nullptr is refused before it can reach
// the code that reads argv[0].
static_assert(argv_takes<const char **> && argv_takes<char **> && !argv_takes<const char *> &&
              !argv_takes<std::nullptr_t>);

// Runs spawn_command in a child (so its warnings can be read) and
// returns the wait status it reported, or -1.
struct spawn_report {
    // Describes the process in between that called spawn_command(), not the command itself.
    child_result child;
    // Stays -1 when that process ended before it could print, for instance by a panic.
    int status = -1;
    long elapsed_ms = -1;
};

// Works two processes deep: the child calls spawn_command(), which forks the command. Only text
// comes back, so a command killed after 1003 ms is printed as "9 1003" and parsed again by
// sscanf().
template <typename Spawn> spawn_report report_spawn(Spawn spawn) {
    spawn_report report;
    report.child = run_in_child([&] {
        auto start = std::chrono::steady_clock::now();
        int status = spawn();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        printf("%d %ld\n", status, (long)ms);
        // The child ends with _exit(), which would throw away buffered output.
        fflush(stdout);
    });
    sscanf(report.child.out.c_str(), "%d %ld", &report.status, &report.elapsed_ms);
    return report;
}

// True when the process is gone or only a zombie waiting for its reaper.
bool is_dead(pid_t pid) {
    // A line looks like "1234 (sleep) Z 1 ...", with the state letter two characters after the
    // closing parenthesis. The search runs from the right because the command name may contain a
    // parenthesis itself.
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat_file, line))
        return true;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Polls for up to 40 times 50 ms, about 2 seconds, because a killed process does not vanish at the
// moment of the kill.
bool dies_soon(pid_t pid) {
    for (int tries = 0; tries < 40; tries++) {
        if (is_dead(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(spawn_command, slow_time_limit_kills_the_command_and_what_it_started) {
    temp_dir dir;
    std::string pid_file = dir.file("grandchild");
    // The shell starts one sleep in the background, records its process id and then stays busy
    // with a second one. The background sleep is not a child of spawn_command(), so only the kill
    // of the whole process group reaches it.
    std::string command = "sleep 30 & echo $! > " + pid_file + "; sleep 30";
    spawn_report report = report_spawn([&] {
        return spawn_command(CA_SPAWN_CMD_COMMAND(command.c_str()), CA_SPAWN_CMD_TIME_LIMIT(1),
                             CA_SPAWN_CMD_END);
    });
    EXPECT_TRUE(WIFSIGNALED(report.status) && WTERMSIG(report.status) == SIGKILL)
        << report.child.out << report.child.err;
    // Slightly below the limit of 1000 ms to allow for timer tolerance. The upper bound lies far
    // below the 30 seconds that the command would take.
    EXPECT_GE(report.elapsed_ms, 900);
    EXPECT_LT(report.elapsed_ms, 5000);

    unsigned long child_pid = 0;
    size_t at = report.child.err.find(": process id ");
    ASSERT_NE(at, std::string::npos) << report.child.err;
    // spawn_command() returns only a status, so the warning is the one place to learn the process
    // id.
    sscanf(report.child.err.c_str() + at, ": process id %lu", &child_pid);
    EXPECT_NE(report.child.err.find(command + ": process id " + std::to_string(child_pid) +
                                    ": command time limit exceeded"),
              std::string::npos)
        << report.child.err;
    pid_t grandchild = (pid_t)atol(read_file(pid_file).c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(dies_soon(grandchild)) << "grandchild " << grandchild << " survived";
    EXPECT_TRUE(dies_soon((pid_t)child_pid));
}

TEST(spawn_command, slow_time_limit_kills_a_child_that_has_no_group_of_its_own_yet) {
    // Fork handlers cannot be removed again, so this one is registered in the reporting child and
    // not in the test runner.
    spawn_report report = report_spawn([] {
        // Every child of this process dawdles right after the fork, before
        // it can make its own process group; only a kill ends it sooner.
        pthread_atfork(nullptr, nullptr, [] { sleep(3); });
        // "true" ends at once by itself, so only the 3 second delay carries the child past the 1
        // second limit.
        const char *argv[] = {"true", nullptr};
        return spawn_command(CA_SPAWN_CMD_ARGV(argv), CA_SPAWN_CMD_TIME_LIMIT(1), CA_SPAWN_CMD_END);
    });
    EXPECT_TRUE(WIFSIGNALED(report.status) && WTERMSIG(report.status) == SIGKILL)
        << report.child.status << report.child.err;
}

TEST(spawn_command, child_gets_descriptors_ids_path_and_environment) {
    require_root();
    temp_dir dir;
    std::string out_path = dir.file("out");
    int out_fd = open(out_path.c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(out_fd, 0);
    ASSERT_EQ(fchown(out_fd, nobody, nobody), 0);
    // Both variables are in the parent's environment, but only VT_KEEP is on the export list.
    // VT_SET comes from the env list.
    setenv("VT_KEEP", "kept", 1);
    setenv("VT_DROP", "dropped", 1);
    const char *argv[] = {"sh", "-c",
                          "echo $PATH; echo ${VT_KEEP}-${VT_SET}-${VT_DROP}; id -u; id -G; exit 3",
                          nullptr};
    // Names and values alternate, and a null pointer ends the list.
    const char *env[] = {"VT_SET", "set", nullptr};
    const char *exports[] = {"VT_KEEP", nullptr};
    int status =
        spawn_command(CA_SPAWN_CMD_ARGV(argv), CA_SPAWN_CMD_STDOUT(out_fd),
                      CA_SPAWN_CMD_UID(nobody), CA_SPAWN_CMD_GID(nobody), CA_SPAWN_CMD_ENV(env),
                      CA_SPAWN_CMD_EXPORT(exports), CA_SPAWN_CMD_TIME_LIMIT(10), CA_SPAWN_CMD_END);
    close(out_fd);
    unsetenv("VT_KEEP");
    unsetenv("VT_DROP");
    // Exit status 3 cannot be mistaken for the 1 of a command that failed to start.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    // Nothing follows the last dash because VT_DROP was filtered out. A single number from "id -G"
    // shows that root's supplementary groups are gone.
    EXPECT_EQ(read_file(out_path), std::string(EXEC_COMMAND_PATH) + "\nkept-set-\n65534\n65534\n");
}

TEST(spawn_command, command_line_runs_through_the_given_shell) {
    temp_dir dir;
    std::string out_path = dir.file("out");
    int out_fd = open(out_path.c_str(), O_CREAT | O_WRONLY, 0600);
    // The variable is set only by the env command within the shell string, so the output proves
    // that this string was used. Its leading blank and its tab check that it is split at white
    // space.
    int status =
        spawn_command(CA_SPAWN_CMD_COMMAND("echo $VT_SHELL_WORD"),
                      CA_SPAWN_CMD_SHELL(" /usr/bin/env\tVT_SHELL_WORD=from-shell /bin/sh -c"),
                      CA_SPAWN_CMD_STDOUT(out_fd), CA_SPAWN_CMD_TIME_LIMIT(10), CA_SPAWN_CMD_END);
    close(out_fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(out_path), "from-shell\n");
}

TEST(spawn_command, failure_to_run_shows_as_exit_status_1) {
    // The exec fails after the fork, so spawn_command() still returns normally and the failure
    // shows only in the status.
    spawn_report report = report_spawn([] {
        const char *argv[] = {"/vt/no/such/program", nullptr};
        return spawn_command(CA_SPAWN_CMD_ARGV(argv), CA_SPAWN_CMD_TIME_LIMIT(10),
                             CA_SPAWN_CMD_END);
    });
    EXPECT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 1) << report.status;
    EXPECT_NE(report.child.err.find("spawn_comand: execvp /vt/no/such/program: No such file"),
              std::string::npos)
        << report.child.err;
}

TEST(spawn_command, contract_violations_are_panics) {
    // Most calls below leave out the time limit. That works because get_spawn_args() checks it
    // last, after the mistake under test has already panicked.
    const char *argv[] = {"true", nullptr};
    EXPECT_DEATH(
        spawn_command(CA_SPAWN_CMD_ARGV(argv), CA_SPAWN_CMD_COMMAND("true"), CA_SPAWN_CMD_END),
        "get_spawn_args: specify SPAWN_CMD_ARGV or SPAWN_CMD_COMMAND");
    EXPECT_DEATH(spawn_command(CA_SPAWN_CMD_TIME_LIMIT(1), CA_SPAWN_CMD_END),
                 "get_spawn_args: missing SPAWN_CMD_ARGV or SPAWN_CMD_COMMAND");
    EXPECT_DEATH(
        spawn_command(CA_SPAWN_CMD_ARGV(argv), CA_SPAWN_CMD_SHELL("/bin/sh -c"), CA_SPAWN_CMD_END),
        "get_spawn_args: SPAWN_CMD_ARGV cannot be used with SPAWN_CMD_SHELL");
    EXPECT_DEATH(spawn_command(CA_SPAWN_CMD_ARGV(argv), CA_SPAWN_CMD_UID(-1), CA_SPAWN_CMD_END),
                 "spawn_command: request with reserved user ID: -1");
    EXPECT_DEATH(spawn_command(CA_SPAWN_CMD_ARGV(argv), CA_SPAWN_CMD_GID(-1), CA_SPAWN_CMD_END),
                 "spawn_command: request with reserved group ID: -1");
    // Passes a bare number in place of a key, which the typed entries would not produce.
    EXPECT_DEATH(spawn_command(CA_SPAWN_CMD_ARGV(argv), 99, CA_SPAWN_CMD_END),
                 "get_spawn_args: unknown key: 99");
}

// Without a time limit nothing may start: a child forked ahead of the panic
// would run on with no parent to limit or reap it.
TEST(spawn_command, missing_or_bad_time_limit_panics_before_the_fork) {
    // The empty optional stands for a call without the key. The limit then keeps its default of 0,
    // hence value_or(0) in the expected text.
    for (std::optional<int> limit :
         {std::optional<int>(), std::optional<int>(0), std::optional<int>(-5)}) {
        child_result child = run_in_child([&] {
            // The first handler runs in the parent just before a fork, so the absence of its text
            // proves that fork() was not reached.
            pthread_atfork([] { (void)!write(STDERR_FILENO, "forked\n", 7); }, nullptr, nullptr);
            const char *argv[] = {"sleep", "30", nullptr};
            if (limit)
                spawn_command(CA_SPAWN_CMD_ARGV(argv), CA_SPAWN_CMD_TIME_LIMIT(*limit),
                              CA_SPAWN_CMD_END);
            else
                spawn_command(CA_SPAWN_CMD_ARGV(argv), CA_SPAWN_CMD_END);
        });
        std::string expect = "get_spawn_args: SPAWN_CMD_TIME_LIMIT missing or below 1: " +
                             std::to_string(limit.value_or(0));
        EXPECT_TRUE(child.killed_by(SIGABRT)) << child.status;
        EXPECT_NE(child.err.find(expect), std::string::npos) << child.err;
        EXPECT_EQ(child.err.find("forked"), std::string::npos) << child.err;
    }
}

} // namespace
