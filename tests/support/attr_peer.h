// attr_peer.h - scripted servers of the attribute protocol for tests: a
// forked child that serves a real endpoint, and request readers that keep
// the attributes in the order they came, so that tests can check a
// client's exact lists.
#pragma once

#include "vstream.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// (name, value) pairs in wire order.
using attr_list = std::vector<std::pair<std::string, std::string>>;

// The next list on fp up to its end marker, in the NUL-delimited or the
// plain form; nullopt at end of input or on a malformed list.
std::optional<attr_list> attr_peer_read0(VSTREAM *fp);
std::optional<attr_list> attr_peer_read_plain(VSTREAM *fp);

// Writes the pairs and the end marker, then flushes: 0, or -1.
int attr_peer_write0(VSTREAM *fp, const attr_list &list);
int attr_peer_write_plain(VSTREAM *fp, const attr_list &list);

// "name=value name=value", or "(eof)" for nullopt.
std::string attr_list_text(const std::optional<attr_list> &list);

// A server process: body(listen_fd) runs in a forked child, whose
// standard output is kept for finish(). The parent's copy of listen_fd is
// closed. A child still running after 30 seconds is killed by an alarm.
class peer_process {
public:
    peer_process(int listen_fd, const std::function<void(int listen_fd)> &body);
    ~peer_process();
    peer_process(const peer_process &) = delete;
    peer_process &operator=(const peer_process &) = delete;

    // Waits for the child; its standard output.
    std::string finish();

    // Kills the child, if still running, and waits for it.
    void stop();

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
};

// In a peer: accepts one connection on a blocking listen_fd as a stream.
VSTREAM *peer_accept(int listen_fd);

// In a peer: one line of the transcript on standard output.
void peer_say(const std::string &line);
