// local_dispatch_test.cpp - the local agent's dispatch of a delivery
// request: which sink a recipient reaches (mailbox file, maildir, mailbox
// command), what each sink writes, and the recipients that are refused,
// against scripted notification services in a private queue tree.
#include "deliver_flags.h"
#include "deliver_request.h"
#include "dict.h"
#include "local.h"
#include "log_capture.h"
#include "mail_params.h"
#include "maps.h"
#include "mbox_conf.h"
#include "notify_testing.h"
#include "queue_content.h"
#include "scan_dir.h"
#include "temp_queue_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The parameters are plain char pointers, so the const is cast away. The text is not copied: it
// must outlive its use as a parameter and must not be written through.
char *text(const char *value) {
    return const_cast<char *>(value);
}

// The name of the account the tests run as: a recipient that exists.
std::string own_login() {
    struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "root";
}

// Runs local_deliver() in the test process, with the parameters set by hand instead of read from
// main.cf. A test changes the few it is about, delivers, and then compares the notification
// transcript, the log and the files.
class LocalDispatch : public ::testing::Test {
protected:
    // Must be declared before spool_dir, whose initializer asks the tree for a path; members are
    // built in the order of declaration.
    temp_queue_tree tree;
    std::string user = own_login();
    std::string spool_dir = tree.path("spool");

    // The parameters are globals that outlive a test and may still point into its strings, so they
    // are set afresh before each one.
    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        notify_test_settings("");
        var_myhostname = text("host.example.test");
        var_rcpt_delim = text("+");
        var_ownreq_special = 0;
        var_double_bounce_sender = text(DEF_DOUBLE_BOUNCE);
        var_home_mailbox = text("");
        // The pointer stays good because spool() returns a reference to the fixture's own string.
        // Returning a copy would leave it dangling after this statement.
        var_mail_spool_dir = text(spool().c_str());
        var_mailbox_transport = text("");
        var_fallback_transport = text("");
        var_mbox_transp_maps = text("");
        var_fbck_transp_maps = text("");
        var_mbox_cmd_maps = text("");
        var_mailbox_command = text("");
        var_luser_relay = text("");
        var_cmd_exp_filter = text("1234567890!@%-_=+:,./ abcdefghijklmnopqrstuvwxyz>");
        var_fwd_exp_filter = var_cmd_exp_filter;
        var_exec_exp_filter = var_cmd_exp_filter;
        var_exec_directory = text("");
        var_local_cmd_shell = text("");
        var_biff = 0;
        var_frozen_delivered = 1;
        var_strict_mbox_owner = 1;
        var_require_home = 0;
        var_dup_filter_limit = 1000;
        var_command_maxtime = 60;
        var_expand_owner = 0;
        var_reset_owner = 0;
        var_forward_path = text("");
        var_line_limit = 2048;
        // All three header bits are on, so that the test of real deliveries can look for
        // Delivered-To: in a command's output as well as in files.
        local_deliver_hdr_mask = DELIVER_HDR_CMD | DELIVER_HDR_FILE | DELIVER_HDR_FWD;
        // One locking method that works on the open file itself, so no separate lock file turns up
        // in the spool directory.
        local_mbox_lock_mask = MBOX_STYLE_FCNTL;
        // A command of a root recipient runs with the default rights.
        if (struct passwd *nobody = getpwnam("nobody")) {
            // Both ids are taken from the same account. Where there is no such account, the
            // defaults are left as they were.
            var_default_uid = nobody->pw_uid;
            var_default_gid = nobody->pw_gid;
        }
        mkdir(spool().c_str(), 0755);
    }

    const std::string &spool() const { return spool_dir; }

    // Delivers one message with the headers and body lines to each
    // recipient; the agent's status.
    int deliver(const std::vector<std::string> &recipients, int flags = 0,
                const std::vector<std::string> &headers = {}) {
        // Extra headers go ahead of Subject: and so inside the header block, where the loop check
        // looks. The body line starts with "From " on purpose, as that is what a mailbox file has
        // to escape.
        std::vector<std::string> lines = headers;
        lines.insert(lines.end(), {"Subject: test", "", "From the body"});
        VSTREAM *fp = open_queue_content(tree.path("message"), content_of_lines(lines));
        // The braces zero the request, so fields not set below are null or 0 and not leftovers
        // from the stack.
        DELIVER_REQUEST request{};
        request.fp = fp;
        request.flags = flags;
        request.queue_name = text("active");
        request.queue_id = text("4QUEUEID");
        request.data_offset = 0;
        request.nexthop = text("host.example.test");
        request.encoding = text("");
        request.sender = text("sender@example.test");
        request.dsn_envid = text("");
        request.client_name = request.client_addr = request.client_port = text("");
        request.client_proto = request.client_helo = text("");
        request.sasl_method = request.sasl_username = request.sasl_sender = text("");
        request.log_ident = request.queue_id;
        request.rewrite_context = text("local");
        recipient_list_init(&request.rcpt_list, RCPT_LIST_VARIANT_STATUS);
        // The original and the final address are the same. The offset 1 is a filler:
        // local_deliver() uses a recipient's offset to mark it done under DELIVER_FLAG_MARK_DONE,
        // which no test here sets.
        for (const std::string &rcpt : recipients)
            recipient_list_add(&request.rcpt_list, 1, "", 0, rcpt.c_str(), rcpt.c_str());
        // The service name becomes the relay in reports, which is where "delivery via local" in
        // the expected transcripts comes from.
        int status = local_deliver(&request, "local");
        // The request borrows the list and the stream, so both are released here, after the agent
        // has returned.
        recipient_list_free(&request.rcpt_list);
        vstream_fclose(fp);
        return status;
    }

    // The texts of the "status=" log lines.
    static std::vector<std::string> outcomes() {
        // Cutting each line at "status=" drops the queue id, address and delays before it, which
        // leaves a text that can be compared whole. Lines without a status are passed over.
        std::vector<std::string> found;
        for (const std::string &line : logged_texts())
            if (size_t at = line.find("status="); at != std::string::npos)
                found.push_back(line.substr(at));
        return found;
    }
};

// In verification mode each recipient reaches the sink it would be
// delivered to, without any delivery; the answer goes to the trace service.
TEST_F(LocalDispatch, each_recipient_reaches_its_sink) {
    struct sink_case {
        const char *label;
        const char *home_mailbox;
        const char *spool; // "" for the test's spool directory
        const char *command;
        std::string recipient;
        const char *reason;
    };

    // The trailing slash is what selects maildir format. The string is a named local because the
    // table below keeps a pointer to its characters.
    const std::string spool_maildir = tree.path("maildirs") + "/";
    // The last row sets both a home maildir and a command, and expects the command to win. The
    // extension row expects "+list" to be split off, so that the account is still found.
    const sink_case cases[] = {
        {"mailbox file", "", "", "", user + "@example.test", "delivers to mailbox"},
        {"extension", "", "", "", user + "+list@example.test", "delivers to mailbox"},
        {"home maildir", "Maildir/", "", "", user + "@example.test", "delivers to maildir"},
        {"spool maildir", "", spool_maildir.c_str(), "", user + "@example.test",
         "delivers to maildir"},
        {"command", "", "", "/bin/cat", user + "@example.test", "delivers to command: /bin/cat"},
        {"command over maildir", "Maildir/", "", "/bin/cat", user + "@example.test",
         "delivers to command: /bin/cat"},
    };
    for (const sink_case &c : cases) {
        var_home_mailbox = text(c.home_mailbox);
        var_mail_spool_dir = text(*c.spool ? c.spool : spool().c_str());
        var_mailbox_command = text(c.command);
        // Made anew for each case, before the delivery that talks to it, so a transcript holds the
        // messages of one case alone.
        notify_peers peers;
        // A probe answers 0 like a delivery does, so the status cannot show which sink was chosen;
        // the transcript has to.
        EXPECT_EQ(deliver({c.recipient}, DELIVER_FLAG_USER_VERIFY), 0) << c.label;
        std::string transcript = peers.transcript();
        EXPECT_NE(transcript.find(std::string("reason=delivery via local: ") + c.reason),
                  std::string::npos)
            << c.label << ": " << transcript;
        // Position 0 means the trace service was the first to be told. A mere search would also
        // accept a transcript that began with a bounce.
        EXPECT_EQ(transcript.find("trace:"), 0u) << c.label << ": " << transcript;
    }
    // Nothing was written anywhere.
    EXPECT_NE(access((spool() + "/" + user).c_str(), F_OK), 0);
    // Not even the maildir's parent folder may exist, so a probe that only prepared the folders
    // would fail here.
    EXPECT_NE(access(spool_maildir.c_str(), F_OK), 0);
}

// Recipients that no sink takes: each is reported to the right service
// with its reason, and the request as a whole still succeeds.
TEST_F(LocalDispatch, recipients_without_a_sink_are_reported) {
    struct refusal_case {
        std::string recipient;
        std::vector<std::string> headers;
        const char *service; // "" when only logged
        const char *reason;
    };

    // The looping case carries a Delivered-To: header equal to its own recipient, as if the
    // message had been here before. The last case shows that postmaster, when it has no alias or
    // account, is discarded and logged as sent, while another unknown name bounces.
    const refusal_case cases[] = {
        {"no-such-user-x7@example.test", {}, "bounce", "unknown user: \"no-such-user-x7\""},
        {"@example.test", {}, "bounce", "null username in \"@example.test\""},
        {user + "@example.test",
         {"Delivered-To: " + user + "@example.test"},
         "bounce",
         "mail forwarding loop for "},
        {"postmaster@example.test", {}, "", "status=sent (discarded)"},
    };
    for (const refusal_case &c : cases) {
        // The captured log grows through the whole test. Without this, outcomes() would also
        // return the status lines of earlier cases and the comparison with a single entry would
        // fail.
        log_capture_clear();
        notify_peers peers;
        // A bounce that was handed over counts as handled, so the status is 0 and the message need
        // not be tried again.
        EXPECT_EQ(deliver({c.recipient}, 0, c.headers), 0) << c.recipient;
        std::string transcript = peers.transcript();
        if (*c.service) {
            // The colon is part of the match, so the transcript has to open with that service's
            // full name.
            EXPECT_EQ(transcript.find(std::string(c.service) + ":"), 0u)
                << c.recipient << ": " << transcript;
            EXPECT_NE(transcript.find(c.reason), std::string::npos)
                << c.recipient << ": " << transcript;
        } else {
            EXPECT_EQ(transcript, "") << c.recipient;
            // Comparing whole vectors also checks the count: a second status line for the
            // recipient fails the case.
            EXPECT_EQ(outcomes(), std::vector<std::string>{c.reason}) << c.recipient;
        }
    }
    // Nothing was delivered to the looping recipient either.
    EXPECT_NE(access((spool() + "/" + user).c_str(), F_OK), 0);
}

// Real deliveries, each into its own sink, with the envelope headers the
// sink adds; the rights changes need root.
TEST_F(LocalDispatch, each_sink_holds_the_message) {
    if (geteuid() != 0)
        GTEST_SKIP() << "deliveries change rights: run as root";
    const std::string maildirs = tree.path("maildirs") + "/";
    // The command runs with the default rights: its folder is open to all.
    temp_dir out_dir;
    ASSERT_EQ(chmod(out_dir.path().c_str(), 0777), 0);
    const std::string out = out_dir.file("command-output");
    // The file is named after the account alone. Mail to user+x must land here and not in a file
    // called user+x.
    const std::string mailbox = spool() + "/" + user;
    // The redirection needs a shell, so this case also covers commands that cannot be run
    // directly.
    const std::string command = "/bin/cat > " + out;

    struct delivery_case {
        const char *label;
        const char *spool;
        std::string command;
        std::string outcome;
        std::string written; // the file, or the maildir's new/ folder
    };

    // Each expected outcome is the complete log text from "status=" on; for the command it repeats
    // the whole command line, redirection included.
    const delivery_case cases[] = {
        {"mailbox file", "", "", "status=sent (delivered to mailbox)", mailbox},
        {"spool maildir", maildirs.c_str(), "", "status=sent (delivered to maildir)",
         maildirs + user + "/new"},
        {"command", "", command, "status=sent (delivered to command: " + command + ")", out},
    };
    for (const delivery_case &c : cases) {
        var_mail_spool_dir = text(*c.spool ? c.spool : spool().c_str());
        var_mailbox_command = text(c.command.c_str());
        log_capture_clear();
        notify_peers peers;
        // The extension is there to show a difference: the sink is chosen by the account, yet
        // Delivered-To: must keep the full address with "+x".
        EXPECT_EQ(deliver({user + "+x@example.test"}), 0) << c.label;
        // A plain successful delivery is logged and nothing more, so none of the notification
        // services may hear of it.
        EXPECT_EQ(peers.transcript(), "") << c.label;
        EXPECT_EQ(outcomes(), std::vector<std::string>{c.outcome}) << c.label;

        std::string file = c.written;
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0) << c.label;
        // A folder here means a maildir, whose message file gets a unique name that the test
        // cannot predict. The name is therefore read from new/.
        if (S_ISDIR(st.st_mode)) {
            SCAN_DIR *scan = scan_dir_open(file.c_str());
            const char *name = scan_dir_next(scan);
            ASSERT_NE(name, nullptr) << c.label;
            file += std::string("/") + name;
            // A second entry would mean that the message was delivered twice.
            EXPECT_EQ(scan_dir_next(scan), nullptr) << c.label;
            scan_dir_close(scan);
        }
        std::string content = read_file(file);
        // The newline in front of ">From" ties the match to the start of a line. The mailbox must
        // hold "\n>From the body", while the maildir and the command get the line unchanged and
        // skip this check.
        for (const std::string &line :
             {std::string("Return-Path: <sender@example.test>"),
              "Delivered-To: " + user + "+x@example.test", std::string("Subject: test"),
              std::string("\n>From the body")}) {
            if (line.starts_with("\n>") && c.written != mailbox)
                continue; // only a mailbox escapes From lines
            EXPECT_NE(content.find(line), std::string::npos) << c.label << ": " << content;
        }
    }
}

// Alias members that are files, commands and :include: files, from a
// table owned by root: they run with the default rights.
class LocalAliases : public LocalDispatch {
protected:
    temp_dir files;

    void SetUp() override {
        LocalDispatch::SetUp();
        // The members run with the default rights, not root's, and one of them has to create its
        // file in this folder.
        ASSERT_EQ(chmod(files.path().c_str(), 0777), 0);
        // Files are allowed from all three sources, but commands not from included lists. That
        // difference is what makes the a-cmd case bounce.
        local_file_deliver_mask = EXPAND_TYPE_ALIAS | EXPAND_TYPE_FWD | EXPAND_TYPE_INCL;
        local_cmd_deliver_mask = EXPAND_TYPE_ALIAS | EXPAND_TYPE_FWD;
        local_ext_prop_mask = 0;
    }

    void TearDown() override {
        // A test that skips itself at the start has opened no table, so there may be nothing to
        // free.
        if (alias_maps)
            maps_free(alias_maps);
        // The pointer is global. Left set, it would hand a freed table to the next test, and the
        // tests of the base fixture expect no aliases.
        alias_maps = nullptr;
    }

    void use_aliases(const std::string &table) {
        // The file has to be complete before maps_create(), because a texthash table is read into
        // memory when it is opened.
        const std::string path = files.file("aliases");
        write_file(path, table);
        alias_maps = maps_create("alias_maps", ("texthash:" + path).c_str(), DICT_FLAG_LOCK);
    }

    std::string make_file(const std::string &name, const std::string &content, mode_t mode) {
        const std::string path = files.file(name);
        write_file(path, content);
        // Set separately because the umask trims the mode of a newly created file: 0666 would
        // commonly end up as 0644, and the test of a list writable by others would lose its point.
        chmod(path.c_str(), mode);
        return path;
    }
};

// Each kind of member reaches its sink or its refusal; only the alias
// table's owner decides the rights.
TEST_F(LocalAliases, slow_members_reach_their_sinks_or_refusals) {
    if (geteuid() != 0)
        GTEST_SKIP() << "deliveries change rights: run as root";
    // Not created beforehand, so that its owner, checked at the end, shows whose rights the
    // delivery had.
    const std::string box = files.file("box");
    // The modes are the subject here. This file is refused for its execute bits, open-list for
    // being writable by everyone, and commands passes as a file so that its content is what gets
    // refused.
    const std::string exec = make_file("exec", "", 0777);
    const std::string open_list = make_file("open-list", "/dev/null\n", 0666);
    const std::string commands = make_file("commands", "# a comment\n|/bin/true\n", 0644);
    // One member for each alias, so a case exercises a single path. The list behind a-open holds
    // /dev/null, which a-null shows to be deliverable, so its refusal comes from the list file and
    // not from the member.
    use_aliases("a-file " + box + "\n" + "a-null /dev/null\n" + "a-exec " + exec + "\n" +
                "a-rel :include:relative/list\n" + "a-missing :include:" + files.file("none") +
                "\n" + "a-open :include:" + open_list + "\n" + "a-cmd :include:" + commands + "\n" +
                "a-tilde ~x/y\n");

    struct member_case {
        const char *alias;
        const char *service; // "" when delivered
        const char *reason;
    };

    const member_case cases[] = {
        {"a-file", "", "delivered to file: "},
        {"a-null", "", "delivered to file: /dev/null"},
        {"a-exec", "bounce", "file is executable"},
        {"a-rel", "bounce", "5.3.5"},
        {"a-missing", "bounce", "mail system configuration error"},
        {"a-open", "bounce", "mail system configuration error"},
        {"a-cmd", "bounce", "mail to command is restricted"},
        {"a-tilde", "bounce", "mail system configuration error"},
    };
    for (const member_case &c : cases) {
        log_capture_clear();
        notify_peers peers;
        // Refused members give 0 as well, since the bounce service has taken the report.
        EXPECT_EQ(deliver({std::string(c.alias) + "@example.test"}), 0) << c.alias;
        std::string transcript = peers.transcript();
        if (*c.service) {
            EXPECT_EQ(transcript.find(std::string(c.service) + ":"), 0u)
                << c.alias << ": " << transcript;
            EXPECT_NE(transcript.find(c.reason), std::string::npos)
                << c.alias << ": " << transcript;
        } else {
            EXPECT_EQ(transcript, "") << c.alias;
            std::vector<std::string> seen = outcomes();
            // An assertion that stops the test, because the next line reads seen[0], which does
            // not exist in an empty vector.
            ASSERT_EQ(seen.size(), 1u) << c.alias;
            EXPECT_NE(seen[0].find(c.reason), std::string::npos) << c.alias << ": " << seen[0];
        }
    }
    // The file was written with the default rights, not root's.
    struct stat st;
    ASSERT_EQ(stat(box.c_str(), &st), 0);
    // Root runs the test, so a delivery that kept its rights would leave a file with uid 0.
    EXPECT_EQ(st.st_uid, var_default_uid);
    EXPECT_NE(read_file(box).find("Subject: test"), std::string::npos);
}

// A table that cannot answer defers; a probe stops at the alias.
TEST_F(LocalAliases, slow_table_errors_defer_and_probes_stop) {
    // Lookups in a table of type fail always end in an error. That differs from "not found", after
    // which the recipient would go on to the mailbox.
    alias_maps = maps_create("alias_maps", "fail:aliases", DICT_FLAG_LOCK);
    {
        // The inner block ends this set of services before the second one below is started.
        notify_peers peers;
        // The recipient is an existing account, yet the status must be non-zero: while the aliases
        // are unknown, a mailbox delivery could be the wrong one, so the message has to stay
        // queued.
        EXPECT_NE(deliver({user + "@example.test"}), 0);
        std::string transcript = peers.transcript();
        EXPECT_EQ(transcript.find("defer:"), 0u) << transcript;
        EXPECT_NE(transcript.find("alias database unavailable"), std::string::npos) << transcript;
    }
    // use_aliases() overwrites the pointer without freeing what it held, so the failing table is
    // released first.
    maps_free(alias_maps);
    // Two members show that the probe reports the alias's whole text and does not follow either
    // member.
    use_aliases("list /dev/null, " + files.file("x") + "\n");
    notify_peers peers;
    EXPECT_EQ(deliver({"list@example.test"}, DELIVER_FLAG_USER_VERIFY), 0);
    std::string transcript = peers.transcript();
    EXPECT_NE(transcript.find("aliased to /dev/null, " + files.file("x")), std::string::npos)
        << transcript;
    // The second member is a file that a real delivery would create, so its absence proves that
    // the probe stopped.
    EXPECT_NE(access(files.file("x").c_str(), F_OK), 0);
}

} // namespace
