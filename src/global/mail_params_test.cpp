/*
 * Runs mail_params_init() on small main.cf files and checks what it stores or how it fails. Each
 * run happens in a child process, because initialization fills global variables, caches the host
 * name and ends the process on a bad setting. The fixture's two helpers cover the two outcomes:
 * one returns what a successful child printed as a map, the other returns the error output of a
 * child that had to die. The tests themselves only supply settings and compare text.
 */
#include "get_hostname.h"
#include "mail_conf.h"
#include "mail_conf_testing.h"
#include "mail_dirs.h"
#include "mail_params.h"

#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <pwd.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

class MailParams : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so tests do not share a directory; runs
    // within one test do.
    temp_dir dir;

    void SetUp() override {
        // Without the default accounts check_accounts() would end every child, and the failures
        // would say nothing about the code under test. Skipping in SetUp() also skips the test
        // body.
        if (!default_accounts_exist())
            GTEST_SKIP() << "accounts missing: run .ci/create-users";
    }

    // Reads main.cf in a child and returns what the child saw: the named
    // parameters as stored, and a few variables.
    std::map<std::string, std::string> read_in_child(const std::string &main_cf,
                                                     std::vector<const char *> names) {
        // The child starts with a copy of the parent's memory, in which mail_params_init() has not
        // run, so repeated calls within one test do not affect each other.
        child_result r = run_in_child([&] {
            load_main_cf(dir, main_cf);
            mail_params_init();
            for (const char *name : names)
                printf("%s=%s\n", name, mail_conf_lookup(name));
            // Compared inside the child, because the parent's copies of these variables are never
            // filled.
            printf("pid_ok=%d\n", var_pid == getpid());
            printf("owner_ok=%d\n", var_owner_uid == getpwnam(var_mail_owner)->pw_uid &&
                                        var_owner_gid == getpwnam(var_mail_owner)->pw_gid);
            printf("sgid_ok=%d\n", var_sgid_gid == getgrnam(var_sgid_group)->gr_gid);
            printf("logtag=%s\n", getenv("MAIL_LOGTAG"));
            printf("myhostname_var=%s\n", var_myhostname);
        });
        // A failed expectation does not stop the helper; the child's error output is added to the
        // report and whatever was printed is still returned.
        EXPECT_TRUE(r.exited_with(0)) << r.err;
        std::map<std::string, std::string> seen;
        std::istringstream lines(r.out);
        // Splits at the first '=', so a value may contain more of them: "a=b=c" is stored as "b=c"
        // under "a".
        for (std::string line; std::getline(lines, line);)
            seen[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        return seen;
    }

    // Reads main.cf in a child that must end fatally; returns its errors.
    std::string fatal_in_child(const std::string &main_cf) {
        child_result r = run_in_child([&] {
            load_main_cf(dir, main_cf);
            mail_params_init();
        });
        // Status 1 is how a fatal message ends a process; a crash or a clean exit fails here.
        EXPECT_TRUE(r.exited_with(1)) << main_cf;
        return r.err;
    }

    // Start of the messages that name the configuration file. Checks that work without the file
    // name, such as the length and range tests, do not use it.
    std::string prefix() { return "fatal: file " + dir.path() + "/main.cf: "; }
};

TEST_F(MailParams, defaults_are_read_and_stored) {
    auto seen = read_in_child("myhostname = host.example.org\n",
                              {"mail_name", "syslog_name", "mydomain", "myorigin", "mydestination",
                               "relay_domains", "fast_flush_domains", "max_use",
                               "line_length_limit", "message_size_limit", "owner_request_special",
                               "ipc_timeout", "in_flow_delay", "queue_directory", "mail_version",
                               "mynetworks", "process_id"});
    // relay_domains and fast_flush_domains are expected to match too, so this also shows that
    // defaults referring to other parameters are expanded in full.
    std::string dest = "host.example.org, localhost.example.org, localhost";
    EXPECT_EQ(seen["mail_name"], "Vantrel");
    EXPECT_EQ(seen["syslog_name"], "vantrel");
    EXPECT_EQ(seen["mydomain"], "example.org");
    EXPECT_EQ(seen["myorigin"], "host.example.org");
    EXPECT_EQ(seen["mydestination"], dest);
    EXPECT_EQ(seen["relay_domains"], dest);
    EXPECT_EQ(seen["fast_flush_domains"], dest);
    EXPECT_EQ(seen["max_use"], "100");
    EXPECT_EQ(seen["line_length_limit"], "2048");
    EXPECT_EQ(seen["message_size_limit"], "10240000");
    EXPECT_EQ(seen["owner_request_special"], "yes");
    EXPECT_EQ(seen["ipc_timeout"], "3600s");
    EXPECT_EQ(seen["in_flow_delay"], "1s");
    EXPECT_EQ(seen["queue_directory"], DEF_QUEUE_DIR);
    EXPECT_EQ(seen["mail_version"], DEF_MAIL_VERSION);
    // The networks depend on the machine, so only the form is checked: the computed list ends in a
    // space.
    EXPECT_EQ(seen["mynetworks"].back(), ' ');
    // The child's process id cannot be known here; pid_ok covers the value.
    EXPECT_FALSE(seen["process_id"].empty());
    EXPECT_EQ(seen["pid_ok"], "1");
    EXPECT_EQ(seen["owner_ok"], "1");
    EXPECT_EQ(seen["sgid_ok"], "1");
    EXPECT_EQ(seen["logtag"], "vantrel");
}

// A host name of two labels names a domain; only a further label makes
// the rest the host's domain.
TEST_F(MailParams, domain_of_the_host_name) {
    // In the last two cases the text after the first dot, "example" and "com", has no dot, so the
    // fallback domain is expected.
    for (auto [host, domain] : {std::pair{"mx.example.com", "example.com"},
                                {"mail.example", "localdomain"},
                                {"example.com", "localdomain"}}) {
        auto seen = read_in_child(std::string("myhostname = ") + host + "\n", {"mydomain"});
        EXPECT_EQ(seen["mydomain"], domain) << host;
    }
}

TEST_F(MailParams, instance_name_becomes_the_logging_tag) {
    // Set in the parent so that the child inherits an outdated tag, which export_logtag() has to
    // replace. It is removed again to keep it out of later tests.
    setenv("MAIL_LOGTAG", "stale", 1);
    auto seen = read_in_child("multi_instance_name = vantrel-out\n", {"syslog_name"});
    unsetenv("MAIL_LOGTAG");
    EXPECT_EQ(seen["syslog_name"], "vantrel-out");
    EXPECT_EQ(seen["logtag"], "vantrel-out");
}

TEST_F(MailParams, host_name_without_domain_gets_one) {
    std::string host = get_hostname();
    // A name that already has a dot is used as it is, so there would be nothing to complete.
    if (host.find('.') != std::string::npos)
        GTEST_SKIP() << "the system host name has a domain";
    auto seen = read_in_child("mydomain = example.net\n", {"myhostname", "mydomain"});
    EXPECT_EQ(seen["myhostname"], host + ".example.net");
    EXPECT_EQ(seen["mydomain"], "example.net");
    // With no settings at all, the host name gets the fallback domain. The domain's own default
    // then finds only "localdomain" after the dot, without a further dot, and falls back to the
    // same word.
    seen = read_in_child("", {"myhostname", "mydomain"});
    EXPECT_EQ(seen["myhostname"], host + ".localdomain");
    EXPECT_EQ(seen["mydomain"], "localdomain");
}

TEST_F(MailParams, inconsistent_settings_are_fatal) {
    // Only the number is kept, since the next getpwnam() call overwrites the entry.
    gid_t nobody_gid = getpwnam("nobody")->pw_gid;
    gid_t owner_gid = getpwnam("vantrel")->pw_gid;
    ASSERT_NE(getgrgid(nobody_gid), nullptr);
    // Using the name that the group id maps back to gets these cases past the reverse lookup in
    // check_accounts(), so that check_overlap() is what stops them.
    std::string nobody_group = getgrgid(nobody_gid)->gr_name;
    ASSERT_NE(getgrgid(owner_gid), nullptr);
    std::string owner_group = getgrgid(owner_gid)->gr_name;

    // A case pairs a whole main.cf with the error expected from it. Settings left out keep their
    // defaults, so each failure comes from the lines shown.
    struct {
        std::string main_cf;
        std::string message;
    } cases[] = {
        {"syslog_facility = bogus\n",
         prefix() + "parameter syslog_facility: unrecognized value: bogus"},
        {"myhostname = bad..name\n",
         prefix() + "parameter myhostname: bad parameter value: bad..name"},
        {"myhostname = host.example.org\nmydomain = -bad\n",
         prefix() + "parameter mydomain: bad parameter value: -bad"},
        {"default_privs = no-such-user-vt\n",
         prefix() + "parameter default_privs: unknown user name value: no-such-user-vt"},
        {"default_privs = root\n",
         prefix() + "parameter default_privs: user root has privileged user ID"},
        {"mail_owner = root\n",
         prefix() + "parameter mail_owner: user root has privileged user ID"},
        {"setgid_group = no-such-group-vt\n",
         prefix() + "parameter setgid_group: unknown group name: no-such-group-vt"},
        {"setgid_group = root\n",
         prefix() + "parameter setgid_group: group root has privileged group ID"},
        {"default_privs = vantrel\n",
         prefix() + "parameters default_privs and mail_owner specify the same user vantrel"},
        {"setgid_group = " + nobody_group + "\n",
         prefix() + "parameters default_privs and setgid_group: user nobody and group " +
             nobody_group + " have the same group ID: " + std::to_string(nobody_gid)},
        {"setgid_group = " + owner_group + "\n",
         prefix() + "parameters mail_owner and setgid_group: user vantrel and group " +
             owner_group + " have the same group ID: " + std::to_string(owner_gid)},
        {"relayhost = Mail.Example.COM\nmyhostname = mail.example.com\n",
         "fatal: myhostname and relayhost parameter settings must not be identical: "
         "mail.example.com"},
        {"relayhost = a.example b.example\n", "fatal: relayhost parameter setting must not contain "
                                              "multiple values: a.example b.example"},
        {"default_verp_delimiters = x=\n",
         prefix() + "parameters default_verp_delimiters and verp_delimiter_filter: bad first VERP "
                    "delimiter character"},
        {"verp_delimiter_filter = +\n",
         prefix() + "parameters default_verp_delimiters and verp_delimiter_filter: bad second VERP "
                    "delimiter character"},
        {"default_verp_delimiters = +\n",
         "fatal: bad string length 1 < 2: default_verp_delimiters = +"},
        {"recipient_delimiter = +-\n", "fatal: bad string length 2 > 1: recipient_delimiter = +-"},
        {"bounce_service_name =\n", "fatal: bad string length 0 < 1: bounce_service_name = "},
        {"tablewrite_service_name =\n",
         "fatal: bad string length 0 < 1: tablewrite_service_name = "},
        {"line_length_limit = 511\n", "fatal: invalid line_length_limit parameter value 511 < 512"},
        {"delay_logging_resolution_limit = 7\n",
         "fatal: invalid delay_logging_resolution_limit parameter value 7 > 6"},
        {"in_flow_delay = 11\n", "fatal: invalid in_flow_delay: 11 (max 10)"},
        {"inet_interfaces = 203.0.113.201\n",
         "fatal: parameter inet_interfaces: no local interface found for 203.0.113.201"},
        {"mynetworks_style = subnet, host\n",
         "fatal: bad mynetworks_style value: subnet, host; specify exactly one value"},
    };

    for (const auto &c : cases) {
        std::string err = fatal_in_child(c.main_cf);
        // The added newline requires the message to end there, so extra text after it fails the
        // case. Searching, not comparing, allows other output before it.
        EXPECT_NE(err.find(c.message + "\n"), std::string::npos) << c.main_cf << err;
    }
}

} // namespace
