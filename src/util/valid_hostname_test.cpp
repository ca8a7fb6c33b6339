/*
 * Runs tables of host names and addresses through the validators and compares both the verdict and
 * the exact warning text. A shared runner calls the validator under test twice per row, first
 * silent and then griping, and reads the warnings back through the log capture that the fixture
 * starts. Changing the wording of a message or the order of the checks in a validator can
 * therefore fail these tests even when the verdict stays the same.
 */
#include "log_capture.h"
#include "valid_hostname.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct check_case {
    std::string text;
    int want;
    std::string warning; // expected with gripe set, "" when valid
};

// Both calls must give the same verdict, which shows that asking for warnings does not change the
// decision.
template <typename Fn> void run_cases(Fn check, const std::vector<check_case> &cases) {
    for (const auto &c : cases) {
        // Without this, a warning from the previous row would still be there when the silent call
        // is checked.
        log_capture_clear();
        EXPECT_EQ(check(c.text.c_str(), DONT_GRIPE), c.want) << c.text;
        EXPECT_EQ(last_logged(), "") << c.text;
        EXPECT_EQ(check(c.text.c_str(), DO_GRIPE), c.want) << c.text;
        EXPECT_EQ(last_logged(), c.warning) << c.text;
    }
}

class valid_hostname_test : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one capture and depend on
    // run_cases() to clear it.
    static void SetUpTestSuite() { log_capture_start(); }
};

} // namespace

TEST_F(valid_hostname_test, host_names) {
    std::string label63(63, 'a'), label64(64, 'a');
    // Four labels of 63 and three dots make 255, the longest name that the table accepts.
    std::string name255 = label63 + "." + label63 + "." + label63 + "." + std::string(63, 'b');
    std::string name256 = name255 + "c";
    // The added byte made the last label 64 long, which would fail the label check first. A dot at
    // index 252 splits it into 60 and 3 bytes, so only the total of 256 is at fault.
    name256[252] = '.'; // keep every label short
    // The length warning quotes just the first 100 bytes, hence the substr(). In the last row the
    // number is the first byte above ASCII, 0xc3 or 195, and the captured text shows both such
    // bytes as '?'.
    run_cases(
        valid_hostname,
        {
            {"mail.example.com", 1, ""},
            {"a-b.example", 1, ""},
            {"under_score.example", 1, ""},
            {"1a.example", 1, ""},
            {label63 + ".example", 1, ""},
            {name255, 1, ""},
            {"", 0, "valid_hostname: empty hostname"},
            {label64, 0, "valid_hostname: hostname label too long: " + label64},
            {name256, 0, "valid_hostname: bad length 256 for " + name256.substr(0, 100) + "..."},
            {"-ab", 0, "valid_hostname: misplaced hyphen: -ab"},
            {"ab-", 0, "valid_hostname: misplaced hyphen: ab-"},
            {"ab-.example", 0, "valid_hostname: misplaced hyphen: ab-.example"},
            {"a..b", 0, "valid_hostname: misplaced delimiter: a..b"},
            {".ab", 0, "valid_hostname: misplaced delimiter: .ab"},
            {"example.com.", 0, "valid_hostname: misplaced delimiter: example.com."},
            {"1234", 0, "valid_hostname: numeric hostname: 1234"},
            {"1.2.3.4", 0, "valid_hostname: numeric hostname: 1.2.3.4"},
            {"a b", 0, "valid_hostname: invalid character 32(decimal): a b"},
            {"caf\xc3\xa9", 0, "valid_hostname: invalid character 195(decimal): caf??"},
        });
}

// Each rejected row breaks one rule. "1.2.3." has three octets as well, but the trailing dot is
// met first and decides the message.
TEST_F(valid_hostname_test, ipv4_addresses) {
    run_cases(valid_ipv4_hostaddr,
              {
                  {"1.2.3.4", 1, ""},
                  {"0.0.0.0", 1, ""},
                  {"255.255.255.255", 1, ""},
                  {"0.1.2.3", 0, "valid_ipv4_hostaddr: bad initial octet value: 0.1.2.3"},
                  {"1.2.3", 0, "valid_ipv4_hostaddr: invalid octet count: 1.2.3"},
                  {"1.2.3.4.5", 0, "valid_ipv4_hostaddr: invalid octet count: 1.2.3.4.5"},
                  {"256.1.1.1", 0, "valid_ipv4_hostaddr: invalid octet value: 256.1.1.1"},
                  {"1..2.3", 0, "valid_ipv4_hostaddr: misplaced dot: 1..2.3"},
                  {"1.2.3.", 0, "valid_ipv4_hostaddr: misplaced dot: 1.2.3."},
                  {".1.2.3", 0, "valid_ipv4_hostaddr: misplaced dot: .1.2.3"},
                  {"1.2.3.x", 0, "valid_ipv4_hostaddr: invalid character 120(decimal): 1.2.3.x"},
              });
}

TEST_F(valid_hostname_test, ipv6_addresses) {
    // Shared start of the warnings from the IPv6 check. The rows that spell out
    // valid_ipv4_hostaddr reach the IPv4 check through an embedded address and expect its message.
    const char *p = "valid_ipv6_hostaddr: ";
    run_cases(valid_ipv6_hostaddr,
              {
                  {"::1", 1, ""},
                  {"::", 1, ""},
                  {"1::", 1, ""},
                  {"2001:db8::1", 1, ""},
                  {"::ffff:1.2.3.4", 1, ""},
                  {"1:2:3:4:5:6:7:8", 1, ""},
                  {"::1.2.3.4", 1, ""},
                  {"1:2:3:4:5:6:1.2.3.4", 1, ""},
                  {"FE80::AbCd", 1, ""},
                  {":1:2", 0, std::string(p) + "bad null first field in IPv6 address: :1:2"},
                  {"1::2::3", 0, std::string(p) + "too many `::' in IPv6 address: 1::2::3"},
                  {"1:2:3:4:5:6:7:8:9", 0,
                   std::string(p) + "too many `:' in IPv6 address: 1:2:3:4:5:6:7:8:9"},
                  {"12345::1", 0, std::string(p) + "malformed IPv6 address: 12345::1"},
                  {"1:2", 0, std::string(p) + "too few `:' in IPv6 address: 1:2"},
                  {"1:2:3:", 0, std::string(p) + "bad null last field in IPv6 address: 1:2:3:"},
                  {"1:2:g::", 0,
                   std::string(p) + "invalid character 103(decimal) in IPv6 address: 1:2:g::"},
                  {"1:1.2.3.4", 0, std::string(p) + "malformed IPv4-in-IPv6 address: 1:1.2.3.4"},
                  {"1:2:3:4:5:6:7:1.2.3.4", 0,
                   std::string(p) + "malformed IPv4-in-IPv6 address: 1:2:3:4:5:6:7:1.2.3.4"},
                  {":::", 0, std::string(p) + "too many `::' in IPv6 address: :::"},
                  {"::ffff:1.2.3.4:5", 0,
                   "valid_ipv4_hostaddr: invalid character 58(decimal): 1.2.3.4:5"},
                  {"::ffff:1.2.3", 0, "valid_ipv4_hostaddr: invalid octet count: 1.2.3"},
              });
}

// The function name in the expected warning shows which check was chosen: "1.2.3" has no colon and
// goes to IPv4, "1:2" goes to IPv6, and the empty string is refused before either.
TEST_F(valid_hostname_test, either_address_family) {
    run_cases(valid_hostaddr,
              {
                  {"1.2.3.4", 1, ""},
                  {"::1", 1, ""},
                  {"", 0, "valid_hostaddr: empty address"},
                  {"1.2.3", 0, "valid_ipv4_hostaddr: invalid octet count: 1.2.3"},
                  {"1:2", 0, "valid_ipv6_hostaddr: too few `:' in IPv6 address: 1:2"},
              });
}
