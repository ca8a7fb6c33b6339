// deliver_request_test.cpp - the agent's side of delivery requests against
// the queue-manager driver, passing recipients on to a second agent, and
// marking recipients done, on real queue files in a temporary queue tree.
#include "attr_peer.h"
#include "clnt_stream_private.h"
#include "deliver_request.h"
#include "fd_mode.h"
#include "flush_clnt.h"
#include "listen.h"
#include "log_capture.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_queue.h"
#include "myflock.h"
#include "notify_testing.h"
#include "rec_type.h"
#include "record.h"
#include "temp_queue_tree.h"
#include "vstream.h"

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives the agent's side of delivery requests from an external driver program and checks both
// ends of the conversation. In the DeliverRequest tests a peer agent serves a socket under
// private/ while the driver's printed status lines and the agent's reported lines are compared
// with expected text. The fixture writes real queue files and records where each recipient record
// starts, so requests can name those offsets and tests can see which bytes a done mark changes.
// PassThrough accepts the driver's connection in the test process and hands recipients to a second
// agent on private/smtp. A listener has to exist before the driver or deliver_pass connects to it.
const char queue_id[] = "1A2B3C4D5E";

// Runs the driver and returns its standard output.
std::string run_driver(const std::string &args) {
    // The shell splits args at spaces, so callers pass plain words. Dropping standard error keeps
    // driver diagnostics out of the exact comparisons.
    std::string command = std::string(SCHEDD_DRIVER) + " " + args + " 2>/dev/null";
    FILE *fp = popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    // fread returns 0 once the driver closes its output, so this loop also waits for the driver to
    // have printed everything.
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    // The exit status is dropped; callers judge a run by its output alone.
    pclose(fp);
    return out;
}

// Starts the driver without waiting; finish() returns its output.
class driver_run {
public:
    // popen returns at once and the driver runs beside the test, which can therefore act as the
    // agent itself. The connection has to be served before finish() is called, because finish()
    // blocks until the driver's output ends.
    explicit driver_run(const std::string &args) {
        std::string command = std::string(SCHEDD_DRIVER) + " " + args + " 2>/dev/null";
        fp_ = popen(command.c_str(), "r");
    }

    // Call it once per run: pclose reaps the driver and leaves fp_ unusable.
    std::string finish() {
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp_)) > 0)
            out.append(buf, n);
        pclose(fp_);
        return out;
    }

private:
    FILE *fp_;
};

// Puts log messages into the agent's own output, in order with its other lines. A test can then
// search for text such as "log: bad mail queue name: no.such".
void say_logged(const char *text) {
    peer_say(std::string("log: ") + text);
}

// An agent serving `requests` connections on private/<name>: it reports
// what it read, marks done every recipient when asked, and answers with
// the next status of its script (0 after the script).
std::unique_ptr<peer_process> start_agent(const std::string &name, int requests,
                                          std::vector<int> statuses = {}, bool mark_done = false) {
    std::string path = "private/" + name;
    // The socket listens before the peer starts, so a driver launched right after start_agent()
    // returns can connect even if the peer has not reached its accept yet.
    int fd = stream_listen(path.c_str(), 10, BLOCKING);
    if (fd < 0)
        abort();
    // The capture is by value because the peer's body uses the arguments independently of this
    // call's stack frame.
    return std::make_unique<peer_process>(fd, [=](int listen_fd) {
        log_capture_start();
        log_capture_hook(say_logged);
        for (int n = 0; n < requests; n++) {
            VSTREAM *fp = peer_accept(listen_fd);
            // Bounds each read and write to ten seconds, so a stuck driver cannot hang the agent
            // for good.
            vstream_control(fp, CA_VSTREAM_CTL_TIMEOUT(10), CA_VSTREAM_CTL_END);
            DELIVER_REQUEST *request = deliver_request_read(fp);
            // A null result covers a connection closed without a request as well as a refused
            // request. There is nothing to finish here: the -1 that the driver prints for a bad
            // request was sent by deliver_request_read itself.
            if (request == nullptr) {
                peer_say("null");
            } else {
                std::string line = "request " + std::string(request->queue_id) +
                                   " nexthop=" + request->nexthop + " sender=" + request->sender;
                for (int i = 0; i < request->rcpt_list.len; i++) {
                    RECIPIENT *rcpt = request->rcpt_list.info + i;
                    line += " " + std::to_string(rcpt->offset) + ":" + rcpt->address;
                    // request->fp is the open queue file, not the connection, and the offset is
                    // the one the driver named for this recipient.
                    if (mark_done)
                        deliver_completed(request->fp, rcpt->offset);
                }
                peer_say(line);
                // n counts connections, including those that gave no request, so a null read also
                // uses up a script entry.
                int status = n < (int)statuses.size() ? statuses[n] : 0;
                deliver_request_done(fp, request, status);
            }
            // deliver_request_done ends the request but leaves the connection stream to the
            // caller.
            vstream_fclose(fp);
        }
    });
}

class DeliverRequest : public ::testing::Test {
protected:
    temp_queue_tree tree;
    // Start of each recipient record in the file made last, in the order a, b, c.
    std::vector<long> offsets;

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        notify_test_settings("");
        // Every test starts with this complete file in the active queue.
        make_queue_file(queue_id, true);
    }

    // A queue file with three recipient records; offsets has their
    // positions.
    void make_queue_file(const char *id, bool complete) {
        VSTREAM *fp = mail_queue_open(MAIL_QUEUE_ACTIVE, id, O_CREAT | O_RDWR, 0600);
        ASSERT_NE(fp, nullptr);
        rec_fprintf(fp, REC_TYPE_TIME, "%ld %ld", 1000L, 0L);
        rec_fputs(fp, REC_TYPE_FROM, "sender@example.com");
        // A second call starts over instead of appending. The records are the same for each id, so
        // the offsets found for one file also fit the other.
        offsets.clear();
        for (const char *rcpt : {"a@example.com", "b@example.com", "c@example.com"}) {
            // Taken before the write, so it is the position of the record's type byte, the byte
            // that a done mark overwrites.
            offsets.push_back((long)vstream_ftell(fp));
            rec_fputs(fp, REC_TYPE_RCPT, rcpt);
        }
        rec_fputs(fp, REC_TYPE_MESG, "");
        rec_fputs(fp, REC_TYPE_END, "");
        // The records reach the file before its mode says it is ready; in the other order a reader
        // could accept a file with records still in the buffer.
        vstream_fflush(fp);
        // Without this step the file keeps mode 0600, which is how the INCOMPLETE1 case gets a
        // file that the agent refuses.
        if (complete)
            fchmod(vstream_fileno(fp), MAIL_QUEUE_STAT_READY);
        vstream_fclose(fp);
    }

    std::string rcpt_args(int count) {
        const char *names[] = {"a@example.com", "b@example.com", "c@example.com"};
        std::string args;
        for (int i = 0; i < count; i++)
            args += " " + std::to_string(offsets[i]) + ":" + names[i];
        return args;
    }

    // Reads through a separate stdio stream, so it shows what has reached the file and nothing
    // still held in a VSTREAM buffer.
    std::string file_bytes(const char *id) {
        std::string path = tree.path(std::string("active/") + id);
        FILE *fp = fopen(path.c_str(), "r");
        std::string out;
        // An int, because EOF has to stay distinct from every byte value.
        int ch;
        while ((ch = getc(fp)) != EOF)
            out += (char)ch;
        fclose(fp);
        return out;
    }
};

TEST_F(DeliverRequest, a_good_request_arrives_whole) {
    // The agent marks both recipients it is given, while the third one in the file is not part of
    // the request.
    auto agent = start_agent("agent", 1, {0}, true);
    std::string before = file_bytes(queue_id);
    EXPECT_EQ(run_driver("-h mx.example private/agent " + std::string(queue_id) + rcpt_args(2)),
              "initial: status=0\nfinal: status=0 reason= dsn=\n");
    EXPECT_EQ(agent->finish(), "request 1A2B3C4D5E nexthop=mx.example sender=sender@example.com " +
                                   std::to_string(offsets[0]) + ":a@example.com " +
                                   std::to_string(offsets[1]) + ":b@example.com\n");
    std::string after = file_bytes(queue_id);
    // Marking is done in place, so the size cannot change; the check also keeps the loop below
    // within both strings.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); i++) {
        // Just the type bytes of the two requested records may differ. A stray write, such as one
        // to the third recipient, fails with its index.
        if ((long)i == offsets[0] || (long)i == offsets[1])
            EXPECT_EQ(after[i], REC_TYPE_DONE) << i;
        else
            EXPECT_EQ(after[i], before[i]) << i;
    }
}

TEST_F(DeliverRequest, connect_and_close_sends_only_the_initial_status) {
    auto agent = start_agent("agent", 1);
    // With -c no request follows the greeting, so the driver prints no final line and the agent's
    // read yields null.
    EXPECT_EQ(run_driver("-c private/agent x"), "initial: status=0\n");
    EXPECT_EQ(agent->finish(), "null\n");
}

TEST_F(DeliverRequest, bad_requests_are_answered_with_minus_one) {
    // Rewrites offsets too, with the same values, so rcpt_args() still fits the first file.
    make_queue_file("INCOMPLETE1", false);

    struct {
        std::string args;
        const char *log;
    } cases[] = {
        {"-n 0 private/agent " + std::string(queue_id),
         "log: 1A2B3C4D5E: no recipients in delivery request for destination example.com\n"},
        {"-x private/agent " + std::string(queue_id) + rcpt_args(1),
         "log: deliver_request_get: error receiving common attributes\n"},
        {"private/agent ../x" + rcpt_args(1), ""},
        {"private/agent NOSUCHFILE" + rcpt_args(1), ""},
        {"private/agent INCOMPLETE1" + rcpt_args(1), ""},
        {"-q no.such private/agent " + std::string(queue_id) + rcpt_args(1),
         "log: bad mail queue name: no.such\n"},
    };

    // Each case has its own agent, so log lines from one case cannot satisfy the search of
    // another.
    for (const auto &c : cases) {
        auto agent = start_agent("agent", 1);
        EXPECT_EQ(run_driver(c.args), "initial: status=0\nfinal: status=-1 reason= dsn=\n")
            << c.args;
        std::string out = agent->finish();
        // The last five characters are the agent's "null" line; any log lines stand before it.
        EXPECT_EQ(out.substr(out.size() - 5), "null\n") << c.args;
        // An empty log text means that the case makes no claim about logging.
        if (*c.log) {
            EXPECT_NE(out.find(c.log), std::string::npos) << c.args << "\n" << out;
        }
        // Takes the socket name away so that the next round's listener starts without it.
        unlink("private/agent");
    }
}

TEST_F(DeliverRequest, an_exclusively_locked_file_is_busy_not_fatal) {
    // ready tells the test that the lock is held, and release tells the locker to let go.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    // POSIX locks belong to a process, so a child holds this one and gives it up simply by
    // exiting.
    pid_t locker = fork();
    if (locker == 0) {
        int fd = open(mail_queue_path(nullptr, MAIL_QUEUE_ACTIVE, queue_id), O_RDWR);
        if (fd < 0 || myflock(fd, MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE) < 0)
            _exit(1);
        (void)!write(ready[1], "x", 1);
        char ch;
        (void)!read(release[0], &ch, 1);
        _exit(0);
    }
    // With this copy closed the locker is the sole writer. If it exits without the lock, the read
    // below returns 0 and the assertion fails instead of blocking.
    close(ready[1]);
    close(release[0]);
    char ch;
    ASSERT_EQ(read(ready[0], &ch, 1), 1);

    // One agent serves both runs, so an answer to the second run proves that it survived the busy
    // file.
    auto agent = start_agent("agent", 2);
    EXPECT_EQ(run_driver("private/agent " + std::string(queue_id) + rcpt_args(1)),
              "initial: status=0\nfinal: status=-1 reason= dsn=\n");
    // The agent holds a copy of the pipe too: wake the locker by a byte.
    EXPECT_EQ(write(release[1], "x", 1), 1);
    close(release[1]);
    int status;
    // Waiting for the exit guarantees that the lock is gone before the second run.
    waitpid(locker, &status, 0);
    EXPECT_EQ(run_driver("private/agent " + std::string(queue_id) + rcpt_args(1)),
              "initial: status=0\nfinal: status=0 reason= dsn=\n");
    std::string out = agent->finish();
    // Searching for one joined string checks the order too: the lock warning, the null read, then
    // the request that succeeds.
    EXPECT_NE(out.find("log: shared lock active/1A2B3C4D5E: Resource temporarily unavailable\n"
                       "null\nrequest 1A2B3C4D5E"),
              std::string::npos)
        << out;
}

TEST_F(DeliverRequest, completed_marks_one_record_and_minus_one_nothing) {
    std::string before = file_bytes(queue_id);
    VSTREAM *fp = mail_queue_open(MAIL_QUEUE_ACTIVE, queue_id, O_RDWR, 0);
    ASSERT_NE(fp, nullptr);
    // Offset -1 stands for no record, so the call has to leave the file alone.
    deliver_completed(fp, -1);
    EXPECT_EQ(file_bytes(queue_id), before);
    deliver_completed(fp, offsets[1]);
    std::string want = before;
    // A one-byte change of the expected image: b's type byte becomes the done type and its address
    // stays readable.
    want[offsets[1]] = REC_TYPE_DONE;
    EXPECT_EQ(file_bytes(queue_id), want);
    // Switches the log to plain text up to panic level, so that the death test can match the
    // message on standard error.
    log_capture_start(log_echo::text, MSG_PANIC);
    // The statement runs in a child process, so fp remains usable here for the close below.
    EXPECT_DEATH(deliver_completed(fp, 0), "deliver_completed: bad offset 0");
    vstream_fclose(fp);
}

// Reads a request from the driver in this process, so that the test can
// pass its recipients on.
class PassThrough : public DeliverRequest {
protected:
    int listen_fd = -1;

    void SetUp() override {
        DeliverRequest::SetUp();
        // The test process itself listens, so body can work on the request in place and return its
        // result directly.
        listen_fd = stream_listen("private/first", 10, BLOCKING);
        ASSERT_GE(listen_fd, 0);
    }

    void TearDown() override { close(listen_fd); }

    // Runs the driver against private/first and body on the request read.
    std::string with_request(const std::string &args,
                             const std::function<int(DELIVER_REQUEST *)> &body) {
        // Offers all three recipients whatever args says. The driver is started first and its
        // output collected last, after the answer is sent and the connection closed; waiting for
        // it earlier would block while it waits for this side.
        driver_run driver(args + " private/first " + queue_id + rcpt_args(3));
        VSTREAM *fp = peer_accept(listen_fd);
        DELIVER_REQUEST *request = deliver_request_read(fp);
        // An EXPECT, since the ASSERT macros cannot be used in a function that returns a value.
        // The lines below therefore cope with null and report -1.
        EXPECT_NE(request, nullptr);
        int status = request ? body(request) : -1;
        if (request)
            deliver_request_done(fp, request, status);
        vstream_fclose(fp);
        // Appending the body's result lets one comparison cover both what the driver saw and what
        // the pass returned.
        return driver.finish() + "result=" + std::to_string(status) + "\n";
    }
};

TEST_F(PassThrough, the_service_names_transport_and_next_hop) {
    // Each deliver_pass call makes its own connection, hence two.
    auto second = start_agent("smtp", 2);
    EXPECT_EQ(with_request("-h own.example",
                           [](DELIVER_REQUEST *request) {
                               // The service splits at its first colon: "smtp:[h]:25" gives
                               // transport smtp and next hop "[h]:25". "smtp:" leaves the next hop
                               // empty, so the request's own.example is used. With | both calls
                               // are made, where || would skip one after a nonzero result.
                               return deliver_pass(MAIL_CLASS_PRIVATE, "smtp:[h]:25", request,
                                                   request->rcpt_list.info) |
                                      deliver_pass(MAIL_CLASS_PRIVATE, "smtp:", request,
                                                   request->rcpt_list.info + 1);
                           }),
              "initial: status=0\nfinal: status=0 reason= dsn=\nresult=0\n");
    EXPECT_EQ(second->finish(), "request 1A2B3C4D5E nexthop=[h]:25 sender=sender@example.com " +
                                    std::to_string(offsets[0]) +
                                    ":a@example.com\nrequest 1A2B3C4D5E nexthop=own.example "
                                    "sender=sender@example.com " +
                                    std::to_string(offsets[1]) + ":b@example.com\n");
}

TEST_F(PassThrough, pass_all_ors_the_results) {
    // One connection for each of the three recipients, of which the second is answered with 1. The
    // combined result is 0 | 1 | 0 = 1, so a later success does not hide the failure.
    auto second = start_agent("smtp", 3, {0, 1, 0});
    EXPECT_EQ(with_request("",
                           [](DELIVER_REQUEST *request) {
                               return deliver_pass_all(MAIL_CLASS_PRIVATE, "smtp", request);
                           }),
              "initial: status=0\nfinal: status=1 reason= dsn=\nresult=1\n");
    second->finish();
}

// A second agent that greets with initial_status and, when that is 0,
// answers the request with a reply lacking the final "status".
std::unique_ptr<peer_process> start_broken_agent(const std::string &initial_status) {
    int fd = stream_listen("private/smtp", 10, BLOCKING);
    return std::make_unique<peer_process>(fd, [=](int listen_fd) {
        VSTREAM *fp = peer_accept(listen_fd);
        attr_peer_write0(fp, {{"status", initial_status}});
        // After any other greeting the agent reads no request and just waits for the passing side
        // to hang up.
        if (initial_status == "0") {
            attr_peer_read0(fp);
            attr_peer_read0(fp);
            attr_peer_write0(fp, {{"other", "1"}});
        }
        // Blocks until the other side closes, so that it sees the reply and not an early end of
        // the connection.
        VSTREAM_GETC(fp);
        vstream_fclose(fp);
    });
}

TEST_F(PassThrough, transport_failures_defer_the_recipient) {
    // "1" is a greeting that refuses and "x" one that is no number; both count as unavailable. "0"
    // gets past the greeting and fails on the incomplete final reply, which has its own reason
    // text.
    struct {
        const char *initial;
        const char *reason;
    } cases[] = {
        {"1", "mail transport unavailable"},
        {"x", "mail transport unavailable"},
        {"0", "unknown mail transport error"},
    };

    for (const auto &c : cases) {
        // Has to exist before the pass, because the failure is reported to the defer service while
        // deliver_pass runs.
        notify_peers peers;
        auto second = start_broken_agent(c.initial);
        std::string out = with_request("", [](DELIVER_REQUEST *request) {
            return deliver_pass(MAIL_CLASS_PRIVATE, "smtp", request, request->rcpt_list.info);
        });
        second->stop();
        // The pass returns -1 although the recipient was deferred, and that value travels back to
        // the driver as the final status.
        EXPECT_EQ(out, "initial: status=0\nfinal: status=-1 reason= dsn=\nresult=-1\n")
            << c.initial;
        std::string transcript = peers.transcript();
        EXPECT_NE(transcript.find("defer: "), std::string::npos) << transcript;
        EXPECT_NE(transcript.find("status=4.3.0"), std::string::npos) << transcript;
        EXPECT_NE(transcript.find(std::string("reason=") + c.reason), std::string::npos)
            << transcript;
        // The next round creates the agent and the notification peers again under these same
        // names.
        unlink("private/smtp");
        unlink("private/defer");
        unlink("private/bounce");
        unlink("private/trace");
        unlink("private/verify");
        unlink("public/flush");
    }
}

TEST_F(PassThrough, an_empty_transport_name_is_fatal) {
    // Plain text at fatal level gives the exit test the message to match.
    log_capture_start(log_echo::text, MSG_FATAL);
    // The whole exchange, including the driver run, takes place in the child process of the exit
    // test. In ":x" the colon comes first, which leaves the transport name empty.
    EXPECT_EXIT(with_request("",
                             [](DELIVER_REQUEST *request) {
                                 return deliver_pass(MAIL_CLASS_PRIVATE, ":x", request,
                                                     request->rcpt_list.info);
                             }),
                testing::ExitedWithCode(1), "missing transport name in \":x\"");
}

} // namespace
