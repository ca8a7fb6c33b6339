// bench_server.h - a temporary queue directory with one scripted service
// for the benchmarks: the directory is the current directory while the
// object lives, and the service is a forked child serving one endpoint.
#pragma once

#include "listen.h"
#include "msg.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

class bench_server {
public:
    // Makes the directory with the subdirectories, changes into it, drops
    // log messages and ignores SIGPIPE.
    explicit bench_server(std::initializer_list<const char *> subdirs) {
        char templ[] = "/tmp/vantrel-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr)
            abort();
        dir_ = templ;
        for (const char *sub : subdirs)
            std::filesystem::create_directory(dir_ + "/" + sub);
        if (chdir(dir_.c_str()) < 0)
            abort();
        msg_output(drop_message);
        signal(SIGPIPE, SIG_IGN);
    }

    ~bench_server() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        (void)chdir("/");
        std::filesystem::remove_all(dir_);
    }

    bench_server(const bench_server &) = delete;
    bench_server &operator=(const bench_server &) = delete;

    // Listens on endpoint and runs serve(listen_fd), which never returns,
    // in a forked child.
    void start(const char *endpoint, void (*serve)(int listen_fd)) {
        int listen_fd = stream_listen(endpoint, 100, BLOCKING);
        if (listen_fd < 0)
            abort();
        if ((pid_ = fork()) == 0) {
            serve(listen_fd);
            _exit(0);
        }
        close(listen_fd);
    }

private:
    std::string dir_;
    pid_t pid_ = -1;

    static void drop_message(int, const char *) {}
};
