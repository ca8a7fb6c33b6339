/*
 * Exercises the request client against a real server: a forked child on a UNIX-domain socket that
 * answers as each test's function tells it. The function sees the connection and request numbers,
 * so a reply can reveal whether the client reused a connection or opened a new one. The child
 * records the requests in a file, which the parent reads back to check what was really sent.
 * Captured log texts show which failures are reported and which are retried quietly.
 */
#include "attr.h"
#include "attr_clnt.h"
#include "attr_clnt_private.h"
#include "events.h"
#include "iostuff.h"
#include "log_capture.h"
#include "msg.h"
#include "test_support.h"
#include "vstring.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

// Tests derive from this fixture so that each starts with log capture on and no retry pause.
class attr_clnt : public ::testing::Test {
protected:
    void SetUp() override {
        // Fatal and panic texts also go to standard error, for the death tests.
        log_capture_start(log_echo::text, MSG_FATAL);
        // Without this, each test that needs a second attempt would sleep for the default second.
        attr_clnt_retry_pause(0);
    }
};

// What the test server does with one request: the bytes it answers, and
// whether it then closes the connection.
struct answer {
    std::string reply;
    bool close_after = false;
};

// (connection number, request number on it, request bytes) -> answer;
// both numbers count from 1.
using answer_fn = std::function<answer(int, int, const std::string &)>;

// A forked server on a UNIX-domain socket in a temporary directory. It
// serves one connection at a time; a request ends with two separator bytes
// in a row (an empty line, or an empty name). Every request it gets is
// recorded in a file as "conn N: <request bytes>".
class test_server {
public:
    // The socket is listening before the fork, so a client may connect as soon as the constructor
    // returns, even if the child has not reached accept() yet.
    explicit test_server(answer_fn fn) : path_(dir_.file("server")), log_(dir_.file("log")) {
        struct sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path_.c_str());
        int listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0 ||
            listen(listen_fd, 10) < 0)
            abort();
        if ((pid_ = fork()) < 0)
            abort();
        // The child leaves through _exit(), so it never runs the parent's remaining tests or the
        // destructors, which would include that of the temporary directory.
        if (pid_ == 0) {
            serve(listen_fd, fn);
            _exit(0);
        }
        // Only the child keeps the listening socket, so it disappears together with the child.
        close(listen_fd);
    }

    // The serving loop has no normal end, so the child is killed, then waited for so that no
    // zombie remains.
    ~test_server() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    std::string service() const { return "unix:" + path_; }

    const std::string &path() const { return path_; }

    std::string requests() const { return read_file(log_); }

private:
    void serve(int listen_fd, const answer_fn &fn) {
        int log_fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        for (int conn = 1;; conn++) {
            int fd = accept(listen_fd, nullptr, nullptr);
            if (fd < 0)
                _exit(1);
            std::string request;
            char ch;
            // Reading byte by byte stops exactly at the end of a request. req advances only when a
            // request is answered, and a new connection starts again at 1.
            for (int req = 1; read(fd, &ch, 1) == 1;) {
                request += ch;
                size_t len = request.size();
                // For "count=1\n\n" the second newline completes the request. An empty value in
                // the NUL form would look the same, so requests sent here must not contain one.
                if (len < 2 || request[len - 1] != request[len - 2] || (ch != '\n' && ch != '\0'))
                    continue;
                std::string entry = "conn " + std::to_string(conn) + ": " + request;
                // The entry is written before the reply, so a client that has its answer can rely
                // on finding the request in requests().
                if (write(log_fd, entry.data(), entry.size()) < 0)
                    _exit(1);
                answer a = fn(conn, req++, request);
                request.clear();
                // Leaving the inner loop closes this connection, and the next accept() gets the
                // next connection number.
                if (write(fd, a.reply.data(), a.reply.size()) < 0 || a.close_after)
                    break;
            }
            close(fd);
        }
    }

    // Members are initialized in the order of declaration, and path_ and log_ are built from dir_,
    // so dir_ must stay first.
    temp_dir dir_;
    std::string path_;
    std::string log_;
    pid_t pid_;
};

// One attribute line, then the empty line that ends a plain list.
std::string plain_status(unsigned status) {
    return "status=" + std::to_string(status) + "\n\n";
}

// Descriptors open in this process right now.
int open_fd_count() {
    int count = 0;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) >= 0)
            count++;
    return count;
}

int request_status(ATTR_CLNT *client, unsigned *status) {
    // The first ATTR_TYPE_END closes the request; the reader's flags and the reply list follow it.
    // The result is the number of attributes read, so 1 means success.
    return attr_clnt_request(client, ATTR_FLAG_NONE, SEND_ATTR_STR("request", "lookup"),
                             SEND_ATTR_INT("count", 1), ATTR_TYPE_END, ATTR_FLAG_MISSING,
                             RECV_ATTR_INT("status", status), ATTR_TYPE_END);
}

TEST_F(attr_clnt, exchanges_plain_lists) {
    test_server server([](int conn, int req, const std::string &) {
        // The status encodes both numbers: 101 is connection 1, request 1, and 102 is the second
        // request on that same connection.
        return answer{.reply = plain_status(static_cast<unsigned>(conn * 100 + req))};
    });
    ATTR_CLNT *client = attr_clnt_create(server.service().c_str(), 5, 0, 0);
    unsigned status = 0;

    EXPECT_EQ(request_status(client, &status), 1);
    EXPECT_EQ(status, 101u);
    EXPECT_EQ(request_status(client, &status), 1);
    EXPECT_EQ(status, 102u); // same connection
    EXPECT_EQ(server.requests(), "conn 1: request=lookup\ncount=1\n\n"
                                 "conn 1: request=lookup\ncount=1\n\n");
    EXPECT_EQ(logged_texts().size(), 0u);
    attr_clnt_free(client);
}

TEST_F(attr_clnt, server_closed_while_idle_reconnects_silently) {
    test_server server([](int conn, int, const std::string &) {
        return answer{.reply = plain_status(static_cast<unsigned>(conn)), .close_after = true};
    });
    ATTR_CLNT *client = attr_clnt_create(server.service().c_str(), 5, 0, 0);
    unsigned status = 0;

    EXPECT_EQ(request_status(client, &status), 1);
    EXPECT_EQ(status, 1u);
    // Without the event loop nothing has noticed the close yet.
    ASSERT_NE(client->auto_clnt->vstream, nullptr);
    // Waits until the server's close has arrived. The next request then finds end of input before
    // sending, instead of racing with the server.
    ASSERT_EQ(read_wait(vstream_fileno(client->auto_clnt->vstream), 5), 0);
    int open_fds = open_fd_count();

    EXPECT_EQ(request_status(client, &status), 1);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(open_fd_count(), open_fds); // the old connection was closed
    // Nothing was sent on the closed connection and errno stayed 0, so the first failure counts as
    // quiet and the second attempt succeeds.
    EXPECT_EQ(logged_texts().size(), 0u);
    attr_clnt_free(client);
}

TEST_F(attr_clnt, slow_idle_connection_is_closed_by_the_event_loop) {
    test_server server([](int conn, int, const std::string &) {
        return answer{.reply = plain_status(static_cast<unsigned>(conn))};
    });
    // The idle limit is 1 second here, where the other tests pass 0.
    ATTR_CLNT *client = attr_clnt_create(server.service().c_str(), 5, 1, 0);
    unsigned status = 0;

    EXPECT_EQ(request_status(client, &status), 1);
    EXPECT_EQ(status, 1u);
    // Timers run only inside event_loop(), so the test must drive it. The 5 second bound keeps a
    // failure from hanging the test.
    for (time_t stop = time(nullptr) + 5; client->auto_clnt->vstream && time(nullptr) < stop;)
        event_loop(1);
    EXPECT_EQ(client->auto_clnt->vstream, nullptr);
    EXPECT_EQ(request_status(client, &status), 1);
    // Status 2 is the number of the second connection, opened on demand after the idle close.
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(logged_texts().size(), 0u);
    attr_clnt_free(client);
}

TEST_F(attr_clnt, left_over_reply_is_never_taken_as_the_answer) {
    // The first connection answers twice to its first request.
    test_server server([](int conn, int req, const std::string &) {
        if (conn == 1)
            return answer{.reply = plain_status(1) + plain_status(666)};
        return answer{.reply = plain_status(static_cast<unsigned>(conn * 100 + req))};
    });
    ATTR_CLNT *client = attr_clnt_create(server.service().c_str(), 5, 0, 0);
    unsigned status = 0;

    EXPECT_EQ(request_status(client, &status), 1);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(request_status(client, &status), 1);
    // 201 means connection 2, request 1. The unread 666 made the client drop connection 1 before
    // sending, so it could not pass as this answer.
    EXPECT_EQ(status, 201u);
    EXPECT_EQ(logged_texts().size(), 0u);
    attr_clnt_free(client);
}

TEST_F(attr_clnt, empty_reply_fails_after_two_attempts) {
    // A lone newline is a complete but empty plain list, so the read succeeds at the stream level
    // yet finds no status.
    test_server server([](int, int, const std::string &) { return answer{.reply = "\n"}; });
    ATTR_CLNT *client = attr_clnt_create(server.service().c_str(), 5, 0, 0);
    unsigned status = 0;

    // The reader's result is not positive, so the client retries on a new connection and finally
    // returns -1.
    EXPECT_EQ(request_status(client, &status), -1);
    EXPECT_EQ(server.requests(), "conn 1: request=lookup\ncount=1\n\n"
                                 "conn 2: request=lookup\ncount=1\n\n");
    // The reply is read with ATTR_FLAG_MISSING; the first failure is quiet.
    std::vector<std::string> expected = {
        "missing attribute status in input from " + server.path(),
        "missing attribute status in input from " + server.path(),
        "problem talking to server " + server.path() + ": Success",
    };
    EXPECT_EQ(logged_texts(), expected);
    attr_clnt_free(client);
}

TEST_F(attr_clnt, unreachable_server_fails) {
    temp_dir dir;
    std::string path = dir.file("nobody");
    ATTR_CLNT *client = attr_clnt_create(("unix:" + path).c_str(), 5, 0, 0);
    unsigned status = 0;

    // ENOENT is a quiet error, so the first attempt leaves only the connect warning; the second
    // adds the "problem talking" line.
    EXPECT_EQ(request_status(client, &status), -1);
    std::vector<std::string> expected = {
        "connect to " + path + ": No such file or directory",
        "connect to " + path + ": No such file or directory",
        "problem talking to server " + path + ": No such file or directory",
    };
    EXPECT_EQ(logged_texts(), expected);
    attr_clnt_free(client);
}

TEST_F(attr_clnt, forged_attribute_never_reaches_the_server) {
    test_server server(
        [](int, int, const std::string &) { return answer{.reply = plain_status(0)}; });
    ATTR_CLNT *client = attr_clnt_create(server.service().c_str(), 5, 0, 0);
    unsigned status = 0;

    // The embedded newline would turn one value into a second line, action=OK. The plain writer
    // refuses it with EINVAL, which fails both attempts.
    EXPECT_EQ(attr_clnt_request(client, ATTR_FLAG_NONE, SEND_ATTR_STR("request", "policy"),
                                SEND_ATTR_STR("client_name", "evil\naction=OK\n"), ATTR_TYPE_END,
                                ATTR_FLAG_MISSING, RECV_ATTR_INT("status", &status), ATTR_TYPE_END),
              -1);
    // Even the valid first attribute, request=policy, stays unsent: it was only buffered when the
    // list was abandoned.
    EXPECT_EQ(server.requests(), "");
    EXPECT_EQ(logged_texts().back(),
              "problem talking to server " + server.path() + ": Invalid argument");

    // The next good request is not held up by the refused one, and the
    // refused attempts left no connection behind.
    int open_fds = open_fd_count();
    EXPECT_EQ(request_status(client, &status), 1);
    // The one extra descriptor is the connection opened by the good request.
    EXPECT_EQ(open_fd_count(), open_fds + 1);
    attr_clnt_free(client);
}

TEST_F(attr_clnt, control_selects_the_nul_form) {
    test_server server([](int, int, const std::string &) {
        // The s suffix keeps the embedded null bytes. The literal is split before the 7 because
        // "\07" would be read as a single octal escape.
        return answer{.reply = "status\0"s
                               "7\0reason\0ok\0\0"s};
    });
    ATTR_CLNT *client = attr_clnt_create(server.service().c_str(), 5, 0, 0);
    // Writer and reader are replaced together, before the first request, so both directions use
    // the same form.
    attr_clnt_control(client, CA_ATTR_CLNT_CTL_PROTO(attr_vprint0, attr_vscan0),
                      CA_ATTR_CLNT_CTL_END);
    unsigned status = 0;
    VSTRING *reason = vstring_alloc(10);
    const char data[] = "\x01\x02";

    // The count is 2 because the reply list asks for two attributes, status and reason.
    EXPECT_EQ(attr_clnt_request(client, ATTR_FLAG_NONE, SEND_ATTR_STR("request", "lookup"),
                                SEND_ATTR_LONG("size", 123456789012L),
                                SEND_ATTR_DATA("blob", 2, data), ATTR_TYPE_END, ATTR_FLAG_STRICT,
                                RECV_ATTR_INT("status", &status), RECV_ATTR_STR("reason", reason),
                                ATTR_TYPE_END),
              2);
    EXPECT_EQ(status, 7u);
    EXPECT_STREQ(vstring_str(reason), "ok");
    // The two data bytes 1 and 2 arrive as the base64 text AQI=. The length passed is 2, which
    // leaves out the literal's own terminator.
    EXPECT_EQ(server.requests(), "conn 1: request\0lookup\0size\0"s
                                 "123456789012\0blob\0AQI=\0\0"s);
    vstring_free(reason);
    attr_clnt_free(client);
}

// Only supplies a function of the right type; the client panics on the attribute type before it
// could be called.
int print_nothing(ATTR_PRINT_MASTER_FN, VSTREAM *, int, const void *) {
    return 0;
}

// The client must step over the request list to find the reply list, and it has no rule for
// function attributes. Clients are created inside the death statements, so they exist only in the
// child.
TEST_F(attr_clnt, misuse_is_a_panic) {
    EXPECT_DEATH(
        {
            ATTR_CLNT *client = attr_clnt_create("unix:/nonexistent", 1, 0, 0);
            attr_clnt_request(client, 0, SEND_ATTR_FUNC(print_nothing, nullptr), ATTR_TYPE_END, 0,
                              ATTR_TYPE_END);
        },
        "attr_clnt_request: unexpected attribute type 6");
    EXPECT_DEATH({ attr_clnt_control(attr_clnt_create("unix:/nonexistent", 1, 0, 0), 5); },
                 "attr_clnt_control: bad name 5");
}

} // namespace
