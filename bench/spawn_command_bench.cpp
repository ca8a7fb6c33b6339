// spawn_command_bench.cpp - running /bin/true under spawn_command against
// posix_spawn.
#include "spawn_command.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

// Times running /bin/true from start to collected exit status, through spawn_command and through
// posix_spawn with waitpid. Both loops report an error unless the child exits with 0.
extern char **environ;

namespace {

void spawn_command_true(benchmark::State &state) {
    const char *argv[] = {"/bin/true", nullptr};
    for (auto _ : state) {
        int status =
            spawn_command(CA_SPAWN_CMD_ARGV(argv), CA_SPAWN_CMD_TIME_LIMIT(10), CA_SPAWN_CMD_END);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("command failed");
    }
}

void posix_spawn_true(benchmark::State &state) {
    char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
    for (auto _ : state) {
        pid_t pid;
        int status = 0;
        // posix_spawn returns an error number rather than -1, hence the test against 0. It doesn't
        // wait for the child, so waitpid belongs in the timed work.
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("command failed");
    }
}

} // namespace

BENCHMARK(spawn_command_true)->Unit(benchmark::kMicrosecond);
BENCHMARK(posix_spawn_true)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
