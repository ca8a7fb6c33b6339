// master_ent_test.cpp - reading master.cf lines into service entries.
#include "argv.h"
#include "inet_proto.h"
#include "log_capture.h"
#include "mail_conf_testing.h"
#include "mail_params.h"
#include "master_ent.h"
#include "master_vars.h"
#include "msg.h"
#include "mymalloc.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Checks the table reader by writing small tables to a temporary file and comparing the entries,
// argument vectors and messages that come back. The fixture sets the configuration variables
// before each test, and its helpers run the whole open, read and close sequence. Input that should
// end the process is read in a child, whose error output is then examined. Tests that get entries
// back in the parent free them with free_master_ent.
const char daemon_dir[] = "/usr/libexec/vantrel";

// Frees the old value before copying the new one, so value must not point into the string being
// replaced.
void set_string(char **var, const char *value) {
    if (*var != nullptr)
        myfree(*var);
    *var = mystrdup(value);
}

// The settings the reader takes from main.cf and the master's command line.
class master_ent : public ::testing::Test {
protected:
    // Set afresh for each test because some tests change these globals. The reader keeps the first
    // inet_interfaces it sees for the life of the process; using "all" throughout avoids its
    // change warning.
    void SetUp() override {
        set_string(&var_daemon_dir, daemon_dir);
        set_string(&var_master_disable, "");
        set_string(&var_inet_interfaces, "all");
        set_string(&var_inet_protocols, "ipv4");
        // With IPv4 alone the wildcard list has one address, on which the listener count of a bare
        // port depends.
        inet_proto_init(VAR_INET_PROTOCOLS, "ipv4");
        var_proc_limit = 100;
        var_throttle_time = 60;
        master_detach = 1;
        msg_verbose = 0;
    }

    // Every entry of a table with the given text.
    std::vector<MASTER_SERV *> read_table(const std::string &text) {
        write_file(dir.file("master.cf"), text);
        fset_master_ent(dir.file("master.cf").c_str());
        set_master_ent();
        std::vector<MASTER_SERV *> entries;
        while (MASTER_SERV *serv = get_master_ent())
            entries.push_back(serv);
        // Needed before another table can be read in this process, since set_master_ent panics
        // while one is open.
        end_master_ent();
        return entries;
    }

    // Takes a line without its newline and gives the caller the entry to free, or null if there
    // was none. Surplus entries fail the expectation and are freed here.
    MASTER_SERV *read_one(const std::string &line) {
        std::vector<MASTER_SERV *> entries = read_table(line + "\n");
        EXPECT_EQ(entries.size(), 1u) << line;
        for (size_t n = 1; n < entries.size(); n++)
            free_master_ent(entries[n]);
        return entries.empty() ? nullptr : entries[0];
    }

    // The fatal message of reading the table, from a child.
    std::string fatal_of(const std::string &text) {
        // A fatal error exits with status 1, so the read needs a process of its own; the parent's
        // reader state stays untouched.
        child_result r = run_in_child([&] { read_table(text); });
        EXPECT_TRUE(r.exited_with(1)) << text << r.err;
        std::string prefix = "fatal: ";
        size_t at = r.err.find(prefix);
        // Without a fatal message the whole error output is returned, so that a failed comparison
        // shows what happened instead.
        if (at == std::string::npos)
            return r.err;
        std::string line = r.err.substr(at + prefix.size());
        return line.substr(0, line.find('\n'));
    }

    std::string path() const { return dir.file("master.cf"); }

    temp_dir dir;
};

// argc does not count the terminating null, so the range holds just the arguments.
std::vector<std::string> args_of(const MASTER_SERV *serv) {
    return std::vector<std::string>(serv->args->argv, serv->args->argv + serv->args->argc);
}

using args = std::vector<std::string>;

// Each case pairs a line with its complete vector, so a missing, extra or misplaced option fails.
// The cases cover limits of 0, 1 and above 1 as well as local and non-local transports.
TEST_F(master_ent, argument_vectors) {
    struct {
        const char *line;
        args expected;
    } cases[] = {
        // unix: local only, so no stress argument even with many processes.
        {"rewrite unix - - - - - rewrited",
         {"rewrited", "-n", "rewrite", "-t", "unix", "-u", "-c"}},
        {"rewrited unix n n n - 1 rewrited -o x=$y",
         {"rewrited", "-l", "-t", "unix", "-o", "x=$y"}},
        {"pickup fifo n - n 60 0 pickupd", {"pickupd", "-z", "-n", "pickup", "-t", "fifo", "-u"}},
        // pass with a limit above 1 can come under stress.
        {"ingress pass - n y - 2 ingressd",
         {"ingressd", "-n", "ingress", "-t", "pass", "-c", "-o", "stress="}},
        {"ingress pass - n y - 1 ingressd",
         {"ingressd", "-l", "-n", "ingress", "-t", "pass", "-c"}},
        // inet on a loopback address only: local.
        {"127.0.0.1:2525 inet n - - - - ingressd",
         {"ingressd", "-n", "127.0.0.1:2525", "-t", "inet", "-u", "-c"}},
        {"192.0.2.1:25 inet n y n - 5 ingressd a b",
         {"ingressd", "-n", "192.0.2.1:25", "-t", "inet", "-u", "-o", "stress=", "a", "b"}},
        {"192.0.2.1:25 inet n y n - 0 ingressd",
         {"ingressd", "-z", "-n", "192.0.2.1:25", "-t", "inet", "-u"}},
    };

    for (const auto &c : cases) {
        MASTER_SERV *serv = read_one(c.line);
        ASSERT_NE(serv, nullptr);
        EXPECT_EQ(args_of(serv), c.expected) << c.line;
        // The place of "stress=" in the expected vector tells both whether stress_param_val should
        // be set and which argument it should point into.
        auto at = std::find(c.expected.begin(), c.expected.end(), "stress=");
        bool stress = at != c.expected.end();
        ASSERT_EQ(serv->stress_param_val != nullptr, stress) << c.line;
        if (stress) {
            // The argument has room for the value of a process under stress.
            char *arg = serv->args->argv[at - c.expected.begin()];
            EXPECT_EQ(serv->stress_param_val, arg + strlen("stress="));
            // Writes 4 bytes with the null, exactly the room left behind "stress=".
            strcpy(serv->stress_param_val, "yes");
            EXPECT_STREQ(arg, "stress=yes");
        }
        free_master_ent(serv);
    }
}

TEST_F(master_ent, master_options_reach_every_process) {
    // Clearing master_detach brings "-d" and msg_verbose brings "-v", both ahead of the options
    // from the line's own fields. Verbosity is turned off again once the line is read.
    master_detach = 0;
    msg_verbose = 1;
    MASTER_SERV *serv = read_one("flush unix n - n - - flushd");
    msg_verbose = 0;
    EXPECT_EQ(args_of(serv), (args{"flushd", "-n", "flush", "-t", "unix", "-d", "-v", "-u"}));
    free_master_ent(serv);
}

TEST_F(master_ent, entry_members) {
    MASTER_SERV *serv = read_one("flush unix n - n 60? 7 flushd");
    EXPECT_EQ(std::string(serv->ext_name), "flush");
    EXPECT_EQ(std::string(serv->name), "public/flush");
    EXPECT_EQ(serv->type, MASTER_ENDPOINT_UNIX);
    EXPECT_EQ(serv->wakeup_time, 60);
    // Compared for equality, so a stray flag fails as well. The "?" gives the first flag, the unix
    // transport the second.
    EXPECT_EQ(serv->flags, MASTER_SERV_COND_WAKEUP | MASTER_SERV_LOCAL_ONLY);
    EXPECT_EQ(serv->max_proc, 7);
    EXPECT_EQ(std::string(serv->path), std::string(daemon_dir) + "/flushd");
    EXPECT_EQ(serv->listen_fd_count, 1);
    EXPECT_EQ(serv->listen_fd[0], -1);
    // This 60 comes from var_throttle_time, not from the wake-up field of the line.
    EXPECT_EQ(serv->throttle_delay, 60);
    EXPECT_EQ(serv->status_fd[0], -1);
    EXPECT_EQ(serv->status_fd[1], -1);
    free_master_ent(serv);

    // "0?" is no wake-up at all, and so not conditional.
    serv = read_one("trace unix - - - 0? - traced");
    // "-" in the private column means "y", hence the private directory.
    EXPECT_EQ(std::string(serv->name), "private/trace");
    EXPECT_EQ(serv->wakeup_time, 0);
    EXPECT_EQ(serv->flags, MASTER_SERV_LOCAL_ONLY);
    EXPECT_EQ(serv->max_proc, 100);
    free_master_ent(serv);
}

TEST_F(master_ent, inet_names_and_defaults) {
    // "-" in the four fields after private: unprivileged, chrooted, no
    // wake-ups, default_process_limit processes.
    MASTER_SERV *serv = read_one("192.0.2.7:smtp inet n - - - - ingressd");
    EXPECT_EQ(std::string(serv->name), "[192.0.2.7]:25");
    EXPECT_EQ(serv->flags, MASTER_SERV_INET_HOST);
    EXPECT_EQ(serv->wakeup_time, 0);
    EXPECT_EQ(serv->max_proc, 100);
    // The port is kept as written; only the endpoint name has the number.
    EXPECT_EQ(std::string(MASTER_INET_PORT(serv)), "smtp");
    EXPECT_EQ(serv->listen_fd_count, 1);
    free_master_ent(serv);

    // A bare port listens on the wildcard addresses of the protocols.
    serv = read_one("2525 inet n - - - - ingressd");
    EXPECT_EQ(std::string(serv->name), "2525");
    EXPECT_EQ(serv->flags & (MASTER_SERV_INET_HOST | MASTER_SERV_LOCAL_ONLY), 0);
    EXPECT_EQ(serv->listen_fd_count, 1);
    free_master_ent(serv);
}

TEST_F(master_ent, bad_lines_are_fatal_with_their_line) {
    struct {
        const char *table;
        int line;
        const char *message;
    } cases[] = {
        {"# comment\n\n127.0.0.1:25 inet y - - - - ingressd\n", 3,
         "inet service cannot be private"},
        {"rewrite unix - - - - - -\n", 1, "field \"command\" has no default value"},
        {"flush unix - - - - - flushd\nrewrite\n", 2, "missing \"transport type\" field"},
        {"rewrite unix - - - -5 - rewrited\n", 1, "field \"wakeup_time\": bad value: \"-5\""},
        {"rewrite unix - - - x1 - rewrited\n", 1, "field \"wakeup_time\": bad value: \"x1\""},
        {"rewrite unix - - - - 99999999999 rewrited\n", 1,
         "field \"max_proc\": bad value: \"99999999999\""},
        {"rewrite unix - - maybe - - rewrited\n", 1, "field \"chroot\": bad value: \"maybe\""},
        {"rewrite unix -\n", 1, "missing \"unprivileged\" field"},
        {"rewrite tcp - - - - - rewrited\n", 1, "bad transport type: tcp"},
        // A continued line is reported at its last physical line.
        {"rewrite unix - - - - -\n  -\n", 2, "field \"command\" has no default value"},
    };

    for (const auto &c : cases)
        EXPECT_EQ(fatal_of(c.table), path() + ": line " + std::to_string(c.line) + ": " + c.message)
            << c.table;
}

TEST_F(master_ent, bad_inet_addresses_are_fatal) {
    // The bracket is never closed. Only the start of the message is compared, because the reason
    // after it comes from host_port.
    EXPECT_EQ(fatal_of("[192.0.2.1:25 inet n - - - - ingressd\n").find(path() + ": line 1: "), 0u);
}

TEST_F(master_ent, disabled_lines_are_skipped_unchecked) {
    // Both disabled lines would be fatal if parsed further: one has "never" as its wake-up time,
    // the other a bad private field. "flush fifo" is still read, since the pattern names the type
    // as well as the service.
    set_string(&var_master_disable, "flush.unix, trace.unix");
    std::vector<MASTER_SERV *> entries = read_table("flush unix y y y never never -\n"
                                                    "trace unix junk\n"
                                                    "flush fifo - - - - - flushd\n");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->type, MASTER_ENDPOINT_FIFO);
    free_master_ent(entries[0]);
}

TEST_F(master_ent, no_network_protocol_disables_inet_lines) {
    // The child keeps the changed protocol setup away from later tests and lets the warnings be
    // read from its error output.
    child_result r = run_in_child([&] {
        log_capture_start(log_echo::labelled, MSG_WARN);
        set_string(&var_inet_protocols, "");
        inet_proto_init(VAR_INET_PROTOCOLS, "");
        // The second inet line is private, which would be fatal if it were parsed, so getting to
        // the unix line shows that inet lines are skipped early.
        std::vector<MASTER_SERV *> entries = read_table("25 inet n - - - - ingressd extra\n"
                                                        "192.0.2.1:26 inet y y y y y y\n"
                                                        "flush unix - - - - - flushd\n");
        printf("%zu %s\n", entries.size(), entries.empty() ? "" : entries[0]->ext_name);
    });
    EXPECT_EQ(r.out, "1 flush\n") << r.err;
    EXPECT_NE(r.err.find("warning: all network protocols are disabled (inet_protocols = )"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("warning: disabling all type \"inet\" services in master.cf"),
              std::string::npos);
}

// No table is open when these children start, so each call stops at its first check.
TEST_F(master_ent, calls_out_of_order_panic) {
    child_result r = run_in_child([] { get_master_ent(); });
    EXPECT_NE(r.err.find("panic: get_master_ent: config file not open"), std::string::npos);
    r = run_in_child([] { end_master_ent(); });
    EXPECT_NE(r.err.find("panic: end_master_ent: configuration file not open"), std::string::npos);
}

} // namespace
