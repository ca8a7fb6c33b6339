// notify_testing.h - scripted notification, verification and fast-flush
// services for the tests of the notification clients: one forked peer
// listening on private/bounce, private/defer, private/trace,
// private/verify and public/flush of the temporary queue tree.
#pragma once

#include "attr_peer.h"
#include "clnt_stream_private.h"
#include "flush_clnt.h"
#include "iostuff.h"
#include "listen.h"
#include "mail_params.h"

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

// The settings that the notification and fast-flush clients read, with
// the services named as the peers below listen, no retry pause, and
// fast flush for the sites in flush_domains; calls flush_init().
inline void notify_test_settings(const char *flush_domains) {
    var_bounce_service = const_cast<char *>("bounce");
    var_defer_service = const_cast<char *>("defer");
    var_trace_service = const_cast<char *>("trace");
    var_verify_service = const_cast<char *>("verify");
    var_flush_service = const_cast<char *>("flush");
    var_soft_bounce = 0;
    var_verify_neg_cache = 1;
    var_delay_max_res = 2;
    var_ipc_idle_limit = 5;
    var_ipc_ttl_limit = 1000;
    clnt_stream_retry_pause(0);
    var_par_dom_match = const_cast<char *>(DEF_PAR_DOM_MATCH);
    var_fflush_domains = const_cast<char *>(flush_domains);
    flush_init();
}

// What a service answers, request by request: a number is the "status",
// "bad" a reply without "status", "close" no reply at all, "silent" an
// open connection that never answers. After the script, "0".
using notify_script = std::map<std::string, std::vector<std::string>>;

class notify_peers {
public:
    // Listens on every endpoint except those in down, then forks the peer.
    explicit notify_peers(const notify_script &script = {},
                          const std::vector<std::string> &down = {}) {
        std::vector<std::pair<std::string, int>> endpoints;
        for (const char *name : {"bounce", "defer", "trace", "verify", "flush"}) {
            if (std::find(down.begin(), down.end(), name) != down.end())
                continue;
            std::string path =
                std::string(name == std::string("flush") ? "public/" : "private/") + name;
            int fd = stream_listen(path.c_str(), 100, NON_BLOCKING);
            if (fd < 0)
                abort();
            endpoints.emplace_back(name, fd);
        }
        peer_ =
            std::make_unique<peer_process>(endpoints.empty() ? -1 : endpoints[0].second,
                                           [endpoints, script](int) { serve(endpoints, script); });
        for (size_t i = 1; i < endpoints.size(); i++)
            close(endpoints[i].second);
    }

    // Every request that arrived, one line "service: name=value ..." each.
    std::string transcript() {
        peer_->stop();
        return peer_->finish();
    }

    // The services reached, in order, separated by blanks.
    std::string services() {
        std::string all = transcript(), names;
        for (size_t pos = 0; pos < all.size();) {
            size_t colon = all.find(':', pos);
            size_t eol = all.find('\n', pos);
            names += (names.empty() ? "" : " ") + all.substr(pos, colon - pos);
            pos = eol + 1;
        }
        return names;
    }

private:
    std::unique_ptr<peer_process> peer_;

    static void serve(const std::vector<std::pair<std::string, int>> &endpoints,
                      notify_script script) {
        struct conn {
            std::string service;
            VSTREAM *fp;
        };

        std::vector<conn> conns;
        std::map<std::string, size_t> used;
        for (;;) {
            std::vector<pollfd> fds;
            for (const auto &[name, fd] : endpoints)
                fds.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
            for (const conn &c : conns)
                fds.push_back(pollfd{.fd = vstream_fileno(c.fp), .events = POLLIN, .revents = 0});
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            for (size_t i = 0; i < endpoints.size(); i++) {
                if (fds[i].revents == 0)
                    continue;
                int fd = stream_accept(endpoints[i].second);
                if (fd < 0)
                    continue;
                non_blocking(fd, BLOCKING);
                conns.push_back(conn{endpoints[i].first, vstream_fdopen(fd, O_RDWR)});
            }
            std::vector<conn> still_open;
            for (size_t i = 0; i < conns.size(); i++) {
                conn &c = conns[i];
                size_t slot = endpoints.size() + i;
                if (slot >= fds.size() || fds[slot].revents == 0) {
                    still_open.push_back(c);
                    continue;
                }
                std::optional<attr_list> request = attr_peer_read0(c.fp);
                if (!request) {
                    vstream_fclose(c.fp);
                    continue;
                }
                peer_say(c.service + ": " + attr_list_text(request));
                const std::vector<std::string> &replies = script[c.service];
                size_t n = used[c.service]++;
                std::string reply = n < replies.size() ? replies[n] : "0";
                if (reply == "close") {
                    vstream_fclose(c.fp);
                    continue;
                }
                if (reply == "bad")
                    attr_peer_write0(c.fp, {{"other", "1"}});
                else if (reply != "silent")
                    attr_peer_write0(c.fp, {{"status", reply}});
                still_open.push_back(c);
            }
            conns = still_open;
        }
    }
};
