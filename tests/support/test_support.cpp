// test_support.cpp - forked children and temporary directories for tests.
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

bool child_result::exited_with(int code) const
{
    // WEXITSTATUS means something only after a normal exit, so a child ended by a signal matches
    // no code, not even 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool child_result::killed_by(int sig) const
{
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

namespace {

// Output goes to unlinked temporary files, so that a chatty child never
// blocks on a full pipe while the parent waits for it.
int unlinked_temp_file()
{
    char name[] = "/tmp/vantrel-test-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        abort();
    // The open descriptor keeps the file alive without its name; the storage goes when the last
    // descriptor closes.
    unlink(name);
    return fd;
}

std::string slurp(int fd)
{
    std::string text;
    char buf[4096];
    // The child writes through duplicates of this descriptor, which share one file offset, so it
    // stands after the child's output until rewound.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

} // namespace

child_result run_in_child(const std::function<void()> &body)
{
    int out_fd = unlinked_temp_file();
    int err_fd = unlinked_temp_file();
    // Text still buffered here would be copied by fork() and flushed by the child into its
    // captured output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        body();
        // _exit() skips the stdio flush and the exit handlers inherited from the parent, so
        // buffered output must be flushed first.
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    child_result result;
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR)
        ;
    result.out = slurp(out_fd);
    result.err = slurp(err_fd);
    return result;
}

temp_dir::temp_dir()
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp() replaces the X's in place, so templ then holds
    // the real name.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/vantrel-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        abort();
    path_ = templ;
}

temp_dir::~temp_dir()
{
    // With an error code, remove_all() reports failures here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::file(const std::string &name) const
{
    return path_ + "/" + name;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        abort();
}

void write_settled_file(const std::string &path, const std::string &content)
{
    struct timeval past[2];

    write_file(path, content);
    gettimeofday(&past[0], nullptr);
    past[0].tv_sec -= 10;
    // utimes() takes the access time first, then the modification time; both become ten seconds
    // old.
    past[1] = past[0];
    utimes(path.c_str(), past);
}
