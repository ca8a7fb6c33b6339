// master_child - a service process for the master's system tests. It
// speaks the child side of the master's contract itself: status notices on
// descriptor 5, listeners from descriptor 6, exit when the master closes
// the status channel.
//
// usage: master_child [service options] [action ...]
//
// The service options are those the master passes (-l, -n name, -o
// name=value, -s count, -t type, ...); only -o stress= and -s matter here.
// The actions run in order:
//
//   partial      send a 7-byte notice
//   status2      send a notice with status 2
//   foreign      send a busy notice with another generation than ours
//   ignore-term  ignore SIGTERM from now on
//   exit1        exit with status 1 at once
//   idle         wait until the master closes the status channel, then exit
//   once         serve one client, then exit
//   serve        serve clients until the master closes the status channel
//
// Without an action the child serves. Serving a client: a busy notice, one
// line "pid=P gen=G stress=S fds=N:target;...\n" (GENERATION as given;
// the descriptors open when the program started, with what they refer
// to), then reading until the client closes, then an available notice.
#include "master_proto.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::string start_fds;
std::string stress_value = "-";
int listen_count = 1;
unsigned generation;

// What each open descriptor refers to, before this program opens any
// (but the directory listing them).
std::string open_descriptors() {
    std::vector<int> fds;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(dir))
                fds.push_back(atoi(entry->d_name));
        closedir(dir);
    }
    std::sort(fds.begin(), fds.end());
    std::string text;
    for (int fd : fds) {
        char link[64], target[256];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t len = readlink(link, target, sizeof(target) - 1);
        if (len < 0)
            continue;
        target[len] = 0;
        if (!text.empty())
            text += ";";
        text += std::to_string(fd) + ":" + target;
    }
    return text;
}

void notify_raw(const void *data, size_t len) {
    if (write(MASTER_STATUS_FD, data, len) != static_cast<ssize_t>(len))
        _exit(3);
}

void notify(int status, unsigned gen) {
    MASTER_STATUS stat = {.pid = getpid(), .gen = gen, .avail = status};
    notify_raw(&stat, sizeof(stat));
}

// Waits for a client on a listener, or for the master to close the
// status channel (then exits). Returns the connected client.
int wait_for_client(bool accept_clients) {
    for (;;) {
        std::vector<pollfd> fds{{.fd = MASTER_STATUS_FD, .events = POLLIN, .revents = 0}};
        for (int n = 0; accept_clients && n < listen_count; n++)
            fds.push_back({.fd = MASTER_LISTEN_FD + n, .events = POLLIN, .revents = 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            _exit(4);
        }
        if (fds[0].revents) {
            char byte;
            if (read(MASTER_STATUS_FD, &byte, 1) <= 0)
                _exit(0);
        }
        for (size_t n = 1; n < fds.size(); n++) {
            if (fds[n].revents == 0)
                continue;
            // A sibling may take the client first.
            int client = accept(fds[n].fd, nullptr, nullptr);
            if (client >= 0)
                return client;
        }
    }
}

void serve_client(int client) {
    if (master_notify(getpid(), generation, MASTER_STATUS_BUSY) < 0)
        _exit(0);
    const char *gen = getenv(MASTER_GEN_NAME);
    std::string line = "pid=" + std::to_string(getpid()) + " gen=" + (gen ? gen : "-") +
                       " stress=" + stress_value + " fds=" + start_fds + "\n";
    (void)write(client, line.data(), line.size());
    char buf[512];
    while (read(client, buf, sizeof(buf)) > 0)
        continue;
    close(client);
    // The master is gone or has replaced the channel: time to leave.
    if (master_notify(getpid(), generation, MASTER_STATUS_AVAILABLE) < 0)
        _exit(0);
}

void parse_options(int argc, char **argv) {
    int ch;

    opterr = 0;
    while ((ch = getopt(argc, argv, "cdDi:lm:n:o:s:St:uvVz")) > 0) {
        if (ch == 'o' && strncmp(optarg, "stress=", 7) == 0)
            stress_value = optarg + 7;
        else if (ch == 's')
            listen_count = atoi(optarg);
        else if (ch == '?')
            _exit(2);
    }
}

} // namespace

int main(int argc, char **argv) {
    start_fds = open_descriptors();
    if (const char *gen = getenv(MASTER_GEN_NAME))
        generation = static_cast<unsigned>(strtoul(gen, nullptr, 8));
    parse_options(argc, argv);

    std::vector<std::string> actions(argv + optind, argv + argc);
    if (actions.empty())
        actions.push_back("serve");
    for (const std::string &action : actions) {
        if (action == "partial") {
            MASTER_STATUS stat = {.pid = getpid(), .gen = generation, .avail = MASTER_STATUS_BUSY};
            notify_raw(&stat, 7);
        } else if (action == "status2") {
            notify(2, generation);
        } else if (action == "foreign") {
            notify(MASTER_STATUS_BUSY, generation + 0100);
        } else if (action == "ignore-term") {
            signal(SIGTERM, SIG_IGN);
        } else if (action == "exit1") {
            _exit(1);
        } else if (action == "idle") {
            wait_for_client(false);
        } else if (action == "once") {
            serve_client(wait_for_client(true));
            return 0;
        } else if (action == "serve") {
            for (;;)
                serve_client(wait_for_client(true));
        } else {
            fprintf(stderr, "master_child: unknown action: %s\n", action.c_str());
            return 2;
        }
    }
    return 0;
}
