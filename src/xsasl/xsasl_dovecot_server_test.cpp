// Tests of the "dovecot" SASL server type against a scripted
// authentication server on a UNIX-domain socket (the real Dovecot is in
// the system tests): the handshake, the filtering of the offered
// mechanisms, the request lines and the answers that decide them.
#include "log_capture.h"
#include "msg.h"
#include "test_support.h"
#include "xsasl.h"
#include "xsasl_dovecot.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs the "dovecot" server type against a fake authentication server living in a second thread of
// the test process. Each peer is built with a callback that maps a received line to a reply;
// with_handshake() wraps such a callback so that a test scripts just its request lines. The
// fixture makes the implementation before a peer exists, then opens sessions through server(), and
// a test compares what the sessions return with what the peer recorded. Recorded lines, the
// connection count and the client descriptor are shared between the threads under one mutex.
const char *const handshake = "VERSION\t1\t2\nMECH\tPLAIN\tplaintext\n"
                              "MECH\tCRAM-MD5\tdictionary\tactive\n"
                              "MECH\tANONYMOUS\tanonymous\nMECH\tSECRET\tprivate\n"
                              "SPID\t1\nDONE\n";

// Answers each line read with what answer() returns ("" for nothing,
// "CLOSE" to drop the connection); records every line read.
class scripted_auth_server {
public:
    using answer_fn = std::function<std::string(const std::string &line, int connection)>;

    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns, even if accept() has not been reached yet; the connection waits in the
    // backlog.
    scripted_auth_server(const std::string &path, answer_fn answer) : answer_(std::move(answer)) {
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
        EXPECT_EQ(listen(listen_fd_, 5), 0);
        thread_ = std::thread([this] { serve(); });
    }

    ~scripted_auth_server() {
        // Wakes the thread if it is blocked in accept(), which then fails and ends serve().
        // Closing the descriptor instead would not reliably wake it, so close() waits until after
        // the join.
        shutdown(listen_fd_, SHUT_RDWR);
        {
            // The thread may equally be blocked in read() on an open connection. Holding the lock
            // keeps the descriptor valid here, because serve() sets client_fd_ to -1 under the
            // same lock before closing it.
            std::lock_guard<std::mutex> lock(mutex_);
            if (client_fd_ >= 0)
                shutdown(client_fd_, SHUT_RDWR);
        }
        thread_.join();
        close(listen_fd_);
    }

    // Returns a copy, so the caller can examine it while the thread goes on recording.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    int connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }

private:
    // Serves one connection at a time; index is the number handed to the callback, 0 for the first
    // connection. A second client would wait until the first one is closed.
    void serve() {
        for (int index = 0;; index++) {
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                connections_++;
                client_fd_ = fd;
            }
            // Bytes not yet ended by a newline. A read may hold several lines or part of one:
            // "A\nB\nC" yields lines A and B and leaves C for the next read. Being local to the
            // connection, leftovers are dropped when it closes.
            std::string pending;
            char buf[4096];
            bool open = true;
            while (open) {
                ssize_t got = read(fd, buf, sizeof(buf));
                if (got <= 0)
                    break;
                pending.append(buf, static_cast<size_t>(got));
                size_t eol;
                while (open && (eol = pending.find('\n')) != std::string::npos) {
                    std::string line = pending.substr(0, eol);
                    pending.erase(0, eol + 1);
                    {
                        // Recorded before the reply is written, so a client that has its answer
                        // can rely on the line being in lines().
                        std::lock_guard<std::mutex> lock(mutex_);
                        lines_.push_back(line);
                    }
                    std::string reply = answer_(line, index);
                    if (reply == "CLOSE") {
                        // Ends both loops, so lines already read after this one are neither
                        // recorded nor answered.
                        open = false;
                    } else if (!reply.empty()) {
                        EXPECT_EQ(write(fd, reply.data(), reply.size()),
                                  static_cast<ssize_t>(reply.size()));
                    }
                }
            }
            {
                // Must come before close(): once closed, the number could be reused for another
                // descriptor, and the destructor would shut that one down.
                std::lock_guard<std::mutex> lock(mutex_);
                client_fd_ = -1;
            }
            close(fd);
        }
    }

    answer_fn answer_;
    int listen_fd_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    int connections_ = 0;
    int client_fd_ = -1;
};

// A standard handshake, then answer() for the request lines.
scripted_auth_server::answer_fn with_handshake(scripted_auth_server::answer_fn answer,
                                               const char *greeting = handshake) {
    // Captures the greeting as a pointer, so the text must outlive the peer; string literals do.
    // The handshake is answered again on each connection, and the wrapped callback sees the
    // remaining lines.
    return [answer, greeting](const std::string &line, int connection) -> std::string {
        // The client sends both handshake lines at once: answered after
        // the second, so that both are on record by then.
        if (line.rfind("VERSION\t", 0) == 0)
            return "";
        if (line.rfind("CPID\t", 0) == 0)
            return greeting;
        return answer(line, connection);
    };
}

// The request id of an AUTH or CONT line.
std::string id_of(const std::string &line) {
    // For "AUTH\t1\tPLAIN" start is 5 and the next tab is at 6, giving "1". Without a second tab
    // the rest of the line is taken.
    size_t start = line.find('\t') + 1;
    return line.substr(start, line.find('\t', start) - start);
}

class DovecotServer : public ::testing::Test {
protected:
    temp_dir dir;
    // Initialized from dir, so it has to stay declared after it.
    std::string path = dir.file("auth");
    XSASL_SERVER_IMPL *impl = nullptr;
    std::vector<XSASL_SERVER *> servers;
    VSTRING *reply = vstring_alloc(10);

    void SetUp() override {
        // Writing to a connection the peer has closed would otherwise kill the whole test process
        // instead of returning an error.
        signal(SIGPIPE, SIG_IGN);
        log_capture_start();
        // Succeeds although nothing listens on the path yet; connecting is left to later calls,
        // which lets a test start its peer first or start none.
        impl = xsasl_server_init("dovecot", path.c_str());
        ASSERT_NE(impl, nullptr);
    }

    void TearDown() override {
        // Sessions go before the implementation they were created from. By now a peer local to the
        // test body has been destroyed, so this runs with the connection already shut down.
        for (auto *server : servers)
            xsasl_server_free(server);
        xsasl_server_impl_done(impl);
        vstring_free(reply);
    }

    // The fixture owns the session and frees it in TearDown. The two addresses come back in the
    // AUTH line as lip= and rip=.
    XSASL_SERVER *server(const char *options = "noanonymous") {
        XSASL_SERVER_CREATE_ARGS args{.stream = nullptr,
                                      .server_addr = "127.0.0.1",
                                      .client_addr = "127.0.0.2",
                                      .service = "smtp",
                                      .user_realm = nullptr,
                                      .security_options = options,
                                      .tls_flag = 0};
        XSASL_SERVER *made = xsasl_server_create(impl, &args);
        servers.push_back(made);
        return made;
    }
};

TEST(xsasl_server_types, cyrus_then_dovecot) {
    ARGV *types = xsasl_server_types();
    ASSERT_EQ(types->argc, 2);
    EXPECT_STREQ(types->argv[0], "cyrus");
    EXPECT_STREQ(types->argv[1], "dovecot");
    argv_free(types);
}

// The properties after a mechanism's name decide: "plaintext" is dropped by noplaintext and
// "anonymous" by noanonymous, while SECRET, marked "private", stays hidden even with no options.
// No mechanism has a mutual authentication property, so that option leaves nothing and the result
// is null, not an empty string.
TEST_F(DovecotServer, offered_mechanisms_filtered_by_the_options) {
    scripted_auth_server peer(path, with_handshake([](const std::string &, int) { return ""; }));
    EXPECT_STREQ(xsasl_server_get_mechanism_list(server("noanonymous")), "PLAIN CRAM-MD5");
    EXPECT_STREQ(xsasl_server_get_mechanism_list(server("noplaintext, noanonymous")), "CRAM-MD5");
    EXPECT_STREQ(xsasl_server_get_mechanism_list(server("")), "PLAIN CRAM-MD5 ANONYMOUS");
    EXPECT_EQ(xsasl_server_get_mechanism_list(server("noanonymous, mutual_auth")), nullptr);
    // One connection serves every session; the handshake's two lines.
    EXPECT_EQ(peer.connections(), 1);
    std::vector<std::string> lines = peer.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "VERSION\t1\t0");
    EXPECT_EQ(lines[1], "CPID\t" + std::to_string(getpid()));
}

TEST_F(DovecotServer, exchange_lines_and_answers) {
    scripted_auth_server peer(
        path, with_handshake([](const std::string &line, int) -> std::string {
            std::string id = id_of(line);
            // Lower case, as the test passes it: the name matches the offered CRAM-MD5 regardless
            // of case but is sent on as given.
            if (line.rfind("AUTH\t", 0) == 0 && line.find("\tcram-md5\t") != std::string::npos)
                // A stale id first: ignored.
                return "CONT\t999\tc3RhbGU=\nCONT\t" + id + "\tPDEyMz4=\n";
            // The escape ends at \x01 because "i" is not a hex digit. That control character is
            // reported as "?", giving "al?ice".
            if (line.rfind("CONT\t", 0) == 0)
                return "OK\t" + id + "\tuser=al\x01ice\n";
            if (line.find("resp=d3Jvbmc=") != std::string::npos)
                return "FAIL\t" + id + "\tuser=alice\treason=Password expired\n";
            if (line.find("resp=bm91c2Vy") != std::string::npos)
                return "OK\t" + id + "\n";
            return "FAIL\t" + id + "\n";
        }));
    XSASL_SERVER *srv = server();
    ASSERT_NE(xsasl_server_get_mechanism_list(srv), nullptr);
    EXPECT_EQ(xsasl_server_first(srv, "cram-md5", nullptr, reply), XSASL_AUTH_MORE);
    EXPECT_STREQ(vstring_str(reply), "PDEyMz4=");
    EXPECT_EQ(xsasl_server_next(srv, "YWxpY2UgZGlnZXN0", reply), XSASL_AUTH_DONE);
    EXPECT_STREQ(xsasl_server_get_username(srv), "al?ice");
    EXPECT_EQ(xsasl_server_first(srv, "PLAIN", "d3Jvbmc=", reply), XSASL_AUTH_FAIL);
    EXPECT_STREQ(vstring_str(reply), "Password expired");
    // Success without a user name: none to report.
    EXPECT_EQ(xsasl_server_first(srv, "PLAIN", "bm91c2Vy", reply), XSASL_AUTH_DONE);
    // The same session reported "al?ice" earlier, so null also shows that an old name is not
    // carried over.
    EXPECT_EQ(xsasl_server_get_username(srv), nullptr);
    // Refused here, without a request.
    EXPECT_EQ(xsasl_server_first(srv, "ANONYMOUS", nullptr, reply), XSASL_AUTH_FAIL);
    EXPECT_STREQ(vstring_str(reply), "Invalid authentication mechanism");
    EXPECT_EQ(xsasl_server_first(srv, "PLAIN", "not base64!", reply), XSASL_AUTH_FAIL);
    EXPECT_STREQ(vstring_str(reply), "Invalid base64 data in initial response");
    std::vector<std::string> lines = peer.lines();
    // Two handshake lines, AUTH and CONT for the first exchange, then one AUTH for each of the two
    // PLAIN requests. The two local refusals add nothing.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "AUTH\t1\tcram-md5\tservice=smtp\tnologin\tlip=127.0.0.1\trip=127.0.0.2");
    // The continuation reuses id 1 of its AUTH line; the next AUTH gets id 2.
    EXPECT_EQ(lines[3], "CONT\t1\tYWxpY2UgZGlnZXN0");
    EXPECT_EQ(lines[4], "AUTH\t2\tPLAIN\tservice=smtp\tnologin\tlip=127.0.0.1\trip=127.0.0.2"
                        "\tresp=d3Jvbmc=");
}

// The major number decides: the usual greeting's 1.2 is accepted by a client announcing 1.0. This
// greeting is otherwise complete, with a mechanism and DONE, so the version alone causes the
// refusal.
TEST_F(DovecotServer, version_2_is_refused) {
    scripted_auth_server peer(path, with_handshake([](const std::string &, int) { return ""; },
                                                   "VERSION\t2\t0\nMECH\tPLAIN\nDONE\n"));
    EXPECT_EQ(xsasl_server_get_mechanism_list(server()), nullptr);
    EXPECT_EQ(last_logged(), "SASL: Protocol version mismatch (2 vs. 1)");
}

TEST_F(DovecotServer, connection_lost_and_reopened) {
    scripted_auth_server peer(
        path, with_handshake([](const std::string &line, int connection) -> std::string {
            // The first connection goes away mid-exchange.
            if (connection == 0)
                return "CLOSE";
            return "OK\t" + id_of(line) + "\tuser=alice\n";
        }));
    XSASL_SERVER *srv = server();
    ASSERT_NE(xsasl_server_get_mechanism_list(srv), nullptr);
    // The lost request is not retried within the call: connection 1 would have answered OK, and
    // the result would be XSASL_AUTH_DONE.
    EXPECT_EQ(xsasl_server_first(srv, "PLAIN", "eA==", reply), XSASL_AUTH_FAIL);
    EXPECT_STREQ(vstring_str(reply), "Connection lost to authentication server");
    // The closed connection fails the next write; one new one serves.
    EXPECT_EQ(xsasl_server_first(srv, "PLAIN", "eA==", reply), XSASL_AUTH_DONE)
        << vstring_str(reply);
    EXPECT_EQ(peer.connections(), 2);
}

// No peer is started, so nothing listens on the path. The log check stops before the system's
// error text, which can vary.
TEST_F(DovecotServer, unreachable_server) {
    XSASL_SERVER *srv = server();
    EXPECT_EQ(xsasl_server_get_mechanism_list(srv), nullptr);
    EXPECT_NE(last_logged().find("SASL: Connect to " + path + " failed: "), std::string::npos);
}

} // namespace
