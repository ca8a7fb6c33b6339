// pipe_command_test.cpp - commands run as nobody, and the status each way
// of ending gives.
#include "ids_test_support.h"
#include "log_capture.h"
#include "mail_copy.h"
#include "mail_params.h"
#include "pipe_command.h"
#include "queue_content.h"
#include "test_support.h"
#include "vstream.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs shell commands through pipe_command as an unprivileged user and checks the result code
// together with the status, text and reason it leaves in a shared DSN buffer. SetUp makes that
// user the default and opens a queue file of ten text lines; the tests then hand this stream to a
// command, some after replacing the content or the read function. A test that gets as far as
// starting a command calls require_root first, since changing user needs it. The argument checks
// run in child processes instead, because the expected end there is an abort.
class PipeCommand : public ::testing::Test {
protected:
    temp_dir dir;
    // Must stay below dir, because members are initialized in the order of declaration and this
    // path is made from dir.
    std::string queue_path = dir.file("queuefile");
    DSN_BUF *why = dsb_create();
    user_ids nobody = nobody_ids();
    // Null until set_message opens it, which is why set_message and TearDown test it before
    // closing.
    VSTREAM *src = nullptr;

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_FATAL);
        // Service processes inherit this from the master.
        signal(SIGPIPE, SIG_IGN);
        // No call that should start a command passes a uid or gid, so these defaults decide which
        // user it runs as.
        var_default_uid = nobody.uid;
        var_default_gid = nobody.gid;
        // The directory belongs to the user running the test, while the commands run as nobody.
        // Without write permission for others they could not create their output files in it.
        chmod(dir.path().c_str(), 0777);
        set_message(10);
    }

    void TearDown() override {
        if (src != nullptr)
            vstream_fclose(src);
        dsb_free(why);
    }

    // Can be called again within a test: the old stream is closed before the queue file is written
    // anew and reopened, so src owns one stream at a time.
    void set_message(int lines) {
        if (src != nullptr)
            vstream_fclose(src);
        src = open_queue_content(
            queue_path, content_of_lines(std::vector<std::string>(lines, "a line of text")));
    }

    // Gives only the command and the limit, so that everything else keeps its default. The limit
    // of 10 seconds keeps a stuck command from hanging the test run.
    int run(const char *command, int time_limit = 10) {
        return pipe_command(src, why, CA_PIPE_CMD_COMMAND(command),
                            CA_PIPE_CMD_TIME_LIMIT(time_limit), CA_PIPE_CMD_END);
    }

    // The copy into a std::string makes EXPECT_EQ compare the text and not a pointer, and it stays
    // valid when the buffer is used for the next command.
    std::string status() const { return vstring_str(why->status); }

    std::string dtext() const { return vstring_str(why->dtext); }

    std::string reason() const { return vstring_str(why->reason); }
};

TEST_F(PipeCommand, exit_statuses) {
    require_root();

    struct exit_case {
        const char *command;
        int result;
        const char *status;
        const char *dtext;
        const char *reason;
    };

    // The rows show which source wins. A status code at the start of the output overrides the exit
    // status: 75 alone defers, but with "5.7.1 go away" it bounces. Output without a code keeps
    // the status of the exit code: 67 stays 5.1.1, while "no such user" becomes the text and is
    // added to the reason. An unknown exit code such as 200 bounces, but death by a signal defers.
    for (const exit_case &c : {
             exit_case{"cat >/dev/null", PIPE_RESULT_DELIVERED, "", "", ""},
             exit_case{"exit 75", PIPE_RESULT_DEFER, "4.3.0", "temporary failure",
                       "temporary failure"},
             exit_case{"echo 4.2.2 mailbox full; exit 1", PIPE_RESULT_DEFER, "4.2.2",
                       "mailbox full", "mailbox full"},
             exit_case{"echo 5.7.1 go away; exit 75", PIPE_RESULT_BOUNCE, "5.7.1", "go away",
                       "go away"},
             exit_case{"exit 67", PIPE_RESULT_BOUNCE, "5.1.1", "user unknown", "user unknown"},
             exit_case{"echo no such user; exit 67", PIPE_RESULT_BOUNCE, "5.1.1", "no such user",
                       "user unknown. Command output: no such user"},
             exit_case{"exit 200", PIPE_RESULT_BOUNCE, "5.3.0", "unknown mail system error 200",
                       "Command died with status 200: \"exit 200\""},
             exit_case{"kill -9 $$", PIPE_RESULT_DEFER, "4.3.0", "internal software error",
                       "Command died with signal 9: \"kill -9 $$\""},
         }) {
        // The rows share one buffer and one stream. The reset keeps the texts of the row before
        // out of this one, and the seek gives the command the message from its start again.
        dsb_reset(why);
        vstream_fseek(src, 0, SEEK_SET);
        EXPECT_EQ(run(c.command), c.result) << c.command;
        EXPECT_EQ(status(), c.status) << c.command;
        EXPECT_EQ(dtext(), c.dtext) << c.command;
        EXPECT_EQ(reason(), c.reason) << c.command;
    }
}

TEST_F(PipeCommand, a_command_that_reads_nothing_is_delivered) {
    require_root();
    // More than a pipe holds, so that the copy ends with a broken pipe.
    set_message(20000);
    // 20000 lines of 14 characters are 280000 bytes even without line ends, against 65536 in a
    // default Linux pipe. The copy cannot finish, yet the exit status 0 has to decide the result.
    EXPECT_EQ(run("exit 0"), PIPE_RESULT_DELIVERED) << reason();
}

TEST_F(PipeCommand, runs_as_the_user_with_envelope_and_environment) {
    require_root();
    std::string out = dir.file("out");
    // The parentheses send the output of the whole list to one file, so nothing comes back to
    // pipe_command as command output. DROP stands between two x characters so that an unset
    // variable shows up as "xx".
    std::string command = "(id -u; id -g; echo \"$FOO $KEEP x${DROP}x $PATH\"; cat) > " + out;
    // Both variables are in the environment of the test, but only KEEP is named in export_list, so
    // DROP must not reach the command.
    setenv("KEEP", "kept", 1);
    setenv("DROP", "dropped", 1);
    // A flat list of name and value pairs ended by a null, whereas export_list holds names only.
    const char *env[] = {"FOO", "bar", nullptr};
    const char *export_list[] = {"KEEP", nullptr};
    EXPECT_EQ(pipe_command(src, why, CA_PIPE_CMD_COMMAND(command.c_str()),
                           CA_PIPE_CMD_TIME_LIMIT(10), CA_PIPE_CMD_ENV(env),
                           CA_PIPE_CMD_EXPORT(export_list), CA_PIPE_CMD_CWD(dir.path().c_str()),
                           CA_PIPE_CMD_SENDER("sender@example.com"),
                           CA_PIPE_CMD_DELIVERED("rcpt@example.com"),
                           CA_PIPE_CMD_FLAGS(MAIL_COPY_ADD_RETURN_PATH | MAIL_COPY_ADD_DELIVERED),
                           CA_PIPE_CMD_EOL("\r\n"), CA_PIPE_CMD_END),
              PIPE_RESULT_DELIVERED)
        << reason();
    // The id and echo lines end in a plain newline because the shell writes them; the message and
    // its two added headers end in the CRLF given as the line ending. Neither list names PATH, so
    // the value expected is a fixed one and not that of the test.
    std::string want = std::to_string(nobody.uid) + "\n" + std::to_string(nobody.gid) +
                       "\nbar kept xx /usr/bin:/bin\n"
                       "Return-Path: <sender@example.com>\r\nDelivered-To: rcpt@example.com\r\n";
    // Matches the ten lines that SetUp puts in the queue file.
    for (int i = 0; i < 10; i++)
        want += "a line of text\r\n";
    EXPECT_EQ(read_file(out), want);
    // The environment belongs to the process, so later tests would otherwise see these values.
    unsetenv("KEEP");
    unsetenv("DROP");
}

TEST_F(PipeCommand, output_becomes_one_cut_line) {
    require_root();
    // The doubled backslashes leave the escapes to the printf of the shell. The tab and the inner
    // newline become spaces, the control byte 001 becomes an underscore, and the newline at the
    // end is dropped.
    EXPECT_EQ(run("printf 'one\\ttwo\\nthree\\001\\n'; exit 64"), PIPE_RESULT_BOUNCE);
    EXPECT_EQ(dtext(), "one two three_");
    EXPECT_EQ(reason(), "command line usage error. Command output: one two three_");
    // Makes 10000 x characters without a line end, of which the text must keep the first 4096.
    EXPECT_EQ(run("head -c 10000 /dev/zero | tr '\\0' x; exit 64"), PIPE_RESULT_BOUNCE);
    EXPECT_EQ(dtext(), std::string(4096, 'x'));
}

TEST_F(PipeCommand, slow_time_limit_kills_the_whole_group) {
    require_root();
    std::string pid_file = dir.file("grandchild");
    // The cat takes the whole message first, so the limit runs out while waiting for the command
    // and not during the copy. The background sleep is the grandchild whose pid is noted; the
    // second sleep keeps the shell itself busy beyond the limit of one second.
    std::string command = "cat >/dev/null; sleep 30 & echo $! > " + pid_file + "; sleep 30";
    EXPECT_EQ(run(command.c_str(), 1), PIPE_RESULT_BOUNCE);
    EXPECT_EQ(status(), "5.3.0");
    EXPECT_EQ(reason(), "Command time limit exceeded: \"" + command + "\"");
    // The newline that echo left after the number ends the conversion.
    pid_t grandchild = std::stoi(read_file(pid_file));
    // Gone, or a zombie waiting for its new parent, once the signal that
    // is already on its way has arrived.
    std::string stat;
    // Waits at most 200 times 10 ms, about 2 seconds. That is far below the 30 seconds of the
    // sleep, so a grandchild that simply finished by itself cannot make the test pass.
    for (int i = 0; i < 200; i++) {
        stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
        // In the stat file the state letter follows the command name in parentheses, so this text
        // marks a zombie. An empty result means that the process entry is gone.
        if (stat.empty() || stat.find(") Z ") != std::string::npos)
            break;
        usleep(10000);
    }
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST_F(PipeCommand, child_failures_defer) {
    require_root();
    // The child cannot enter this directory, so cat is not run. Such a failure says nothing about
    // the recipient and must give a temporary status, not a bounce.
    EXPECT_EQ(pipe_command(src, why, CA_PIPE_CMD_COMMAND("cat"), CA_PIPE_CMD_TIME_LIMIT(10),
                           CA_PIPE_CMD_CWD("/nonexistent/dir"), CA_PIPE_CMD_END),
              PIPE_RESULT_DEFER);
    EXPECT_EQ(status(), "4.3.0");
    EXPECT_NE(reason().find("temporary failure"), std::string::npos) << reason();
}

TEST_F(PipeCommand, a_failed_queue_file_read_defers) {
    require_root();
    // The context pointer carries the error number itself, not an address; EIO is what later
    // appears as "Input/output error". The cat would exit with 0 on the input cut short, so the
    // defer has to come from the reading side.
    vstream_control(src, CA_VSTREAM_CTL_READ_FN(failing_read),
                    CA_VSTREAM_CTL_CONTEXT(reinterpret_cast<void *>(intptr_t(EIO))),
                    CA_VSTREAM_CTL_END);
    EXPECT_EQ(run("cat >/dev/null"), PIPE_RESULT_DEFER);
    EXPECT_EQ(status(), "4.3.0");
    EXPECT_EQ(reason(), "Command failed: error reading message: Input/output error: "
                        "\"cat >/dev/null\"");
}

TEST_F(PipeCommand, a_corrupt_queue_file_is_reported) {
    require_root();
    var_owner_uid = geteuid();
    var_owner_gid = getegid();
    // The member is given the new stream straight away, so TearDown still closes one open stream.
    vstream_fclose(src);
    // The N record is followed directly by the E record, without the X record that
    // post_mail_fclose writes before it. Such a file must be told apart from a temporary failure.
    src = open_queue_content(queue_path, {{'N', "line"}, {'E', ""}});
    EXPECT_EQ(run("cat >/dev/null"), PIPE_RESULT_CORRUPT);
}

TEST_F(PipeCommand, line_breaks_in_the_envelope_start_nothing) {
    require_root();
    // This file appears only if the command was started, so its absence at the end proves that the
    // refusal came first.
    std::string marker = dir.file("started");
    std::string command = "touch " + marker;
    // With the From line requested, the newline in the sender would put "From b" at the start of a
    // line of its own in the copy.
    EXPECT_EQ(pipe_command(src, why, CA_PIPE_CMD_COMMAND(command.c_str()),
                           CA_PIPE_CMD_TIME_LIMIT(10), CA_PIPE_CMD_SENDER("a\nFrom b"),
                           CA_PIPE_CMD_FLAGS(MAIL_COPY_FROM_LINE), CA_PIPE_CMD_END),
              PIPE_RESULT_BOUNCE);
    EXPECT_EQ(status(), "5.1.7");
    EXPECT_EQ(reason(), "sender address contains a carriage return or line feed");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(PipeCommand, argument_checks_panic) {
    struct panic_case {
        std::function<void(VSTREAM *, DSN_BUF *)> call;
        const char *text;
    };

    // The one case that gives both an argument vector and a command needs this, so its lambda
    // captures by reference while the others capture nothing.
    const char *argv[] = {"true", nullptr};
    for (const panic_case &c : {
             panic_case{[](VSTREAM *s, DSN_BUF *w) {
                            pipe_command(s, w, CA_PIPE_CMD_COMMAND("true"), CA_PIPE_CMD_UID(0),
                                         CA_PIPE_CMD_TIME_LIMIT(1), CA_PIPE_CMD_END);
                        },
                        "get_pipe_args: privileged uid"},
             panic_case{[](VSTREAM *s, DSN_BUF *w) {
                            pipe_command(s, w, CA_PIPE_CMD_COMMAND("true"), CA_PIPE_CMD_GID(0),
                                         CA_PIPE_CMD_TIME_LIMIT(1), CA_PIPE_CMD_END);
                        },
                        "get_pipe_args: privileged gid"},
             panic_case{[&](VSTREAM *s, DSN_BUF *w) {
                            pipe_command(s, w, CA_PIPE_CMD_COMMAND("true"), CA_PIPE_CMD_ARGV(argv),
                                         CA_PIPE_CMD_TIME_LIMIT(1), CA_PIPE_CMD_END);
                        },
                        "get_pipe_args: got PIPE_CMD_ARGV and PIPE_CMD_COMMAND"},
             panic_case{[](VSTREAM *s, DSN_BUF *w) {
                            pipe_command(s, w, CA_PIPE_CMD_TIME_LIMIT(1), CA_PIPE_CMD_END);
                        },
                        "get_pipe_args: missing PIPE_CMD_ARGV or PIPE_CMD_COMMAND"},
             panic_case{[](VSTREAM *s, DSN_BUF *w) {
                            pipe_command(s, w, CA_PIPE_CMD_COMMAND("true"), CA_PIPE_CMD_END);
                        },
                        "get_pipe_args: missing or invalid PIPE_CMD_TIME_LIMIT"},
             panic_case{[](VSTREAM *s, DSN_BUF *w) { pipe_command(s, w, 99, 0, CA_PIPE_CMD_END); },
                        "get_pipe_args: unknown key: 99"},
         }) {
        // A panic aborts the process, so the call is made in a child and judged by its signal and
        // by its error output.
        child_result r = run_in_child([&] { c.call(src, why); });
        EXPECT_TRUE(r.killed_by(SIGABRT)) << c.text;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
}

// Checked at compile time: the helper has to hand back the type it was asked for, so a version
// that returned a plain int would stop the build.
static_assert(std::is_same_v<decltype(check_arg_integer<uid_t>(0)), uid_t>);

} // namespace
