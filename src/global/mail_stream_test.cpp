// mail_stream_test.cpp - committing queue files, the cleanup stream and
// command streams, in a temporary queue tree.
#include "attr.h"
#include "listen.h"
#include "log_capture.h"
#include "mail_proto.h"
#include "mail_queue.h"
#include "mail_stream.h"
#include "mail_stream_private.h"
#include "msg_private.h"
#include "record.h"
#include "temp_queue_tree.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Gives the permission bits, or 0 when the path cannot be looked up, so an expected 0 below means
// that the name is gone.
mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each test gets its own queue tree and a fifo at the schedd service's path, where mail_trigger()
// leaves its requests for the test to read. Keep tree declared before wakeups: members are
// initialised in that order, and the fifo is created at a path relative to the tree.
class MailStream : public ::testing::Test {
protected:
    temp_queue_tree tree;
    int wakeups = fifo_listen("public/schedd", 0622, NON_BLOCKING);

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        msg_exit_pause(0);
        // A peer may close while the test still writes to it; that has to come back as an error
        // from the stream, not as a signal that ends the test program.
        signal(SIGPIPE, SIG_IGN);
    }

    void TearDown() override { close(wakeups); }

    // A file stream of incoming with a little content; OUT: path.
    MAIL_STREAM *new_file(const char *service_class, std::string *path, int mode = 0) {
        // The service name is fixed, so a null service_class alone is enough to suppress the
        // wake-up: finish_file() triggers when both are set.
        MAIL_STREAM *info = mail_stream_file(MAIL_QUEUE_INCOMING, service_class, "schedd", mode);
        *path = VSTREAM_PATH(info->stream);
        rec_fputs(info->stream, REC_TYPE_FROM, "sender@example.org");
        rec_fputs(info->stream, REC_TYPE_END, "");
        return info;
    }
};

TEST_F(MailStream, finished_file_is_complete_and_wakes_the_service) {
    std::string path;
    MAIL_STREAM *info = new_file(MAIL_CLASS_PUBLIC, &path);
    EXPECT_EQ(path, std::string("incoming/") + info->id);
    // Mode 0 is opened as 0 | 0600. Finishing sets the owner's execute bit, the "complete" mark,
    // which gives 0700.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mail_stream_finish(info, nullptr), 0);
    EXPECT_EQ(mode_of(path), 0700u);
    // Reading the requests also takes them out of the fifo, so the second half of the test starts
    // from an empty one.
    EXPECT_EQ(waiting_requests(wakeups), "W");

    // The posting command's maildrop mode.
    info = mail_stream_file(MAIL_QUEUE_MAILDROP, nullptr, nullptr, 0444);
    path = VSTREAM_PATH(info->stream);
    // The owner bits are added at both ends: 0444 | 0600 = 0644 while writing, and 0744 once
    // complete.
    EXPECT_EQ(mode_of(path), 0644u);
    EXPECT_EQ(mail_stream_finish(info, nullptr), 0);
    EXPECT_EQ(mode_of(path), 0744u);
    EXPECT_EQ(waiting_requests(wakeups), "");
}

TEST_F(MailStream, no_wakeup_without_class_or_after_a_move_to_hold) {
    std::string path;
    EXPECT_EQ(mail_stream_finish(new_file(nullptr, &path), nullptr), 0);
    EXPECT_EQ(mode_of(path), 0700u);
    EXPECT_EQ(waiting_requests(wakeups), "");

    MAIL_STREAM *info = new_file(MAIL_CLASS_PUBLIC, &path);
    std::string id = info->id;
    // ctl compares the names first and skips the rename, so the file keeps its path and its
    // unfinished mode.
    mail_stream_ctl(info, CA_MAIL_STREAM_CTL_QUEUE(MAIL_QUEUE_INCOMING), CA_MAIL_STREAM_CTL_END);
    EXPECT_EQ(mode_of(path), 0600u) << "a move to the same queue does nothing";
    // One call takes a list of operations and applies them in order. The null class and service
    // switch the wake-up off. The new mode is just stored; the file gets it at the finish, as 0440
    // with the owner bits, 0740.
    mail_stream_ctl(info, CA_MAIL_STREAM_CTL_QUEUE(MAIL_QUEUE_HOLD),
                    CA_MAIL_STREAM_CTL_CLASS(nullptr), CA_MAIL_STREAM_CTL_SERVICE(nullptr),
                    CA_MAIL_STREAM_CTL_MODE(0440), CA_MAIL_STREAM_CTL_END);
    // The stream's path must follow the rename, because the finish syncs the parent directory of
    // that path.
    EXPECT_STREQ(VSTREAM_PATH(info->stream), ("hold/" + id).c_str());
    EXPECT_EQ(mail_stream_finish(info, nullptr), 0);
    EXPECT_EQ(mode_of(path), 0u);
    EXPECT_EQ(mode_of("hold/" + id), 0740u);
    EXPECT_EQ(waiting_requests(wakeups), "");
}

TEST_F(MailStream, cleanup_leaves_the_file_incomplete) {
    std::string path;
    // Cleanup closes the stream but does not remove the file. What tells it from a finished one is
    // the missing execute bit.
    mail_stream_cleanup(new_file(MAIL_CLASS_PUBLIC, &path));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(waiting_requests(wakeups), "");
}

// A file over the file size limit fails with "message file too big".
TEST_F(MailStream, file_too_big) {
    std::string path;
    // The size limit and the signal setting belong to the whole process, and a lowered hard limit
    // cannot be raised again without privilege, so a child takes them on.
    child_result r = run_in_child([&] {
        struct rlimit limit = {.rlim_cur = 4096, .rlim_max = 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // process.
        signal(SIGXFSZ, SIG_IGN);
        MAIL_STREAM *info = mail_stream_file(MAIL_QUEUE_INCOMING, MAIL_CLASS_PUBLIC, "schedd", 0);
        // The child's memory is not shared with the test, so the path travels back on standard
        // output.
        printf("%s\n", VSTREAM_PATH(info->stream));
        std::string line(1000, 'x');
        // Ten records of 1000 characters exceed the 4096 bytes allowed, whatever part of them is
        // still buffered when the finish flushes.
        for (int i = 0; i < 10; i++)
            rec_fputs(info->stream, REC_TYPE_NORM, line.c_str());
        int status = mail_stream_finish(info, nullptr);
        // _exit() does not flush stdio, so without this call the path could be lost.
        fflush(stdout);
        _exit(status);
    });
    // The finish status is the exit status: EFBIG maps to the size status, 4, and other errors to
    // the write status, 2.
    EXPECT_TRUE(r.exited_with(4)) << r.err;
    path = r.out.substr(0, r.out.find('\n'));
    // The flush failed before the mode change was tried, so the mark was never set.
    EXPECT_EQ(mode_of(path), 0600u) << path;
    EXPECT_EQ(waiting_requests(wakeups), "");
}

TEST_F(MailStream, failed_sync_takes_the_mark_off) {
    // The sync runs after the mark has been set, so 0600 below shows that clear_mark() took it off
    // again. EIO is not EFBIG, hence status 2.
    MAIL_STREAM_FSYNC_FN saved = mail_stream_fsync_fn([](int) {
        errno = EIO;
        return -1;
    });
    std::string path;
    EXPECT_EQ(mail_stream_finish(new_file(MAIL_CLASS_PUBLIC, &path), nullptr), 2);
    // The replacement is global to the process; put back the real function before other tests
    // finish files.
    mail_stream_fsync_fn(saved);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(waiting_requests(wakeups), "");
}

TEST_F(MailStream, ctl_misuse_panics) {
    std::string path;
    MAIL_STREAM *info = new_file(nullptr, &path);
    // The death checks run the statement in a child process, so info stays usable here and still
    // has to be cleaned up.
    EXPECT_DEATH(mail_stream_ctl(info, CA_MAIL_STREAM_CTL_QUEUE(nullptr), CA_MAIL_STREAM_CTL_END),
                 "mail_stream_ctl: NULL queue");
    EXPECT_DEATH(mail_stream_ctl(info, 9, 0), "mail_stream_ctl: bad op code 9");
    mail_stream_cleanup(info);
}

// A scripted cleanup service on public/cleanup, serving one connection.
class CleanupPeer {
public:
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns. This relies on listen_fd being declared before thread.
    explicit CleanupPeer(std::function<void(VSTREAM *)> script)
        : listen_fd(stream_listen("public/cleanup", 10, BLOCKING)), thread([this, script] {
              int fd = stream_accept(listen_fd);
              VSTREAM *stream = vstream_fdopen(fd, O_RDWR);
              script(stream);
              vstream_fclose(stream);
          }) {}

    ~CleanupPeer() {
        // Waits for the script to end before closing the socket its thread uses. The thread blocks
        // in accept, so a test that never connects would hang here.
        thread.join();
        close(listen_fd);
    }

private:
    int listen_fd;
    std::thread thread;
};

void send_queue_id(VSTREAM *stream) {
    attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_STR(MAIL_ATTR_QUEUEID, "4B2C1A9"), ATTR_TYPE_END);
    vstream_fflush(stream);
}

// What the peer saw of the client's submission.
struct submission {
    unsigned flags = 0;
    std::string records;
};

// Reads the flags and the records up to E, then answers.
void serve_submission(VSTREAM *stream, submission *seen, unsigned status, const char *reason) {
    // The order mirrors the client's: it reads the queue id before it sends anything, then writes
    // flags and records, then waits for the status.
    send_queue_id(stream);
    attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_INT(MAIL_ATTR_FLAGS, &seen->flags),
               ATTR_TYPE_END);
    VSTRING *buf = vstring_alloc(10);
    // Stop at the E record, not at end of file: the client keeps the connection open for the
    // reply, so reading on would leave both sides waiting.
    for (int type; (type = rec_get_raw(stream, buf, 0, REC_FLAG_NONE)) > 0;) {
        seen->records += (char)type + std::string(vstring_str(buf)) + ";";
        if (type == REC_TYPE_END)
            break;
    }
    vstring_free(buf);
    attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status),
                SEND_ATTR_STR(MAIL_ATTR_WHY, reason), ATTR_TYPE_END);
    vstream_fflush(stream);
}

void submit(MAIL_STREAM *info) {
    attr_print0(info->stream, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_FLAGS, 5), ATTR_TYPE_END);
    rec_fputs(info->stream, REC_TYPE_FROM, "a@example.org");
    rec_fputs(info->stream, REC_TYPE_END, "");
}

TEST_F(MailStream, service_that_closes_before_the_queue_id) {
    // An empty script closes the connection at once. No id can be read, so no stream is handed
    // out.
    CleanupPeer peer([](VSTREAM *) {});
    EXPECT_EQ(mail_stream_service(MAIL_CLASS_PUBLIC, "cleanup"), nullptr);
}

TEST_F(MailStream, service_that_closes_before_the_reply) {
    CleanupPeer peer(send_queue_id);
    MAIL_STREAM *info = mail_stream_service(MAIL_CLASS_PUBLIC, "cleanup");
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->id, "4B2C1A9");
    submit(info);
    // The peer is gone after the id, so the status attribute never arrives and finish_ipc() keeps
    // its preset write error, 2.
    EXPECT_EQ(mail_stream_finish(info, nullptr), 2);
}

TEST_F(MailStream, service_exchange_returns_status_and_reason) {
    for (bool want_reason : {true, false}) {
        // Declared before the peer, so it is destroyed after the peer's thread has been joined.
        // The peer itself ends with each round, which frees the socket path for the next.
        submission seen;
        CleanupPeer peer([&](VSTREAM *s) { serve_submission(s, &seen, 0x8, "content rejected"); });
        MAIL_STREAM *info = mail_stream_service(MAIL_CLASS_PUBLIC, "cleanup");
        ASSERT_NE(info, nullptr);
        submit(info);
        VSTRING *why = vstring_alloc(10);
        // The server sends status and reason in both rounds. Without a buffer the client asks for
        // the status alone and the extra attribute does no harm.
        EXPECT_EQ(mail_stream_finish(info, want_reason ? why : nullptr), 0x8);
        EXPECT_STREQ(vstring_str(why), want_reason ? "content rejected" : "");
        vstring_free(why);
        EXPECT_EQ(seen.flags, 5u);
        EXPECT_EQ(seen.records, "Sa@example.org;E;");
    }
}

TEST_F(MailStream, service_streams_are_not_files) {
    CleanupPeer peer(send_queue_id);
    MAIL_STREAM *info = mail_stream_service(MAIL_CLASS_PUBLIC, "cleanup");
    ASSERT_NE(info, nullptr);
    // ctl recognises a file stream by its finish function, and a service stream has another one.
    EXPECT_DEATH(mail_stream_ctl(info, CA_MAIL_STREAM_CTL_MODE(0), CA_MAIL_STREAM_CTL_END),
                 "mail_stream_ctl: attempt to update non-file stream 4B2C1A9");
    mail_stream_cleanup(info);
}

TEST_F(MailStream, command_that_announces_no_queue_id) {
    log_capture_clear();
    // The shell exits without output, so reading the id meets end of file; closing the command
    // then yields the 3 that the warning reports.
    EXPECT_EQ(mail_stream_command("/bin/sh -c 'exit 3'"), nullptr);
    EXPECT_EQ(last_logged(), "command \"/bin/sh -c 'exit 3'\" exited with status 3");
}

TEST_F(MailStream, command_exchange) {
    // The command announces its id, takes the submission and answers.
    const char *command = "/bin/sh -c \"printf 'queue_id\\\\0C0FFEE\\\\0\\\\0'; "
                          "head -c 26 >/dev/null; "
                          "printf 'status\\\\0000\\\\0reason\\\\0ok\\\\0\\\\0'\"";
    // The 26 bytes that head takes are what submit() writes: 9 for the flags attribute and its
    // terminators, 15 for the S record (type, length, 13 characters) and 2 for the empty E record.
    // Change one and the other must follow. In the printf format, \0000 is a null byte of three
    // octal digits followed by the value 0.
    MAIL_STREAM *info = mail_stream_command(command);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->id, "C0FFEE");
    submit(info);
    VSTRING *why = vstring_alloc(10);
    EXPECT_EQ(mail_stream_finish(info, why), 0);
    EXPECT_STREQ(vstring_str(why), "ok");
    vstring_free(why);
}

} // namespace
