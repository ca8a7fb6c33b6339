// msg_stats_test.cpp - the statistics record and its "time" attribute.
#include "base64_code.h"
#include "log_capture.h"
#include "memory_stream.h"
#include "msg_stats.h"
#include "scoped.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace std::string_literals;

namespace {

// Every field gets a different value, so that swapped or misplaced fields change the bytes.
MSG_STATS sample_stats() {
    MSG_STATS stats;
    msg_stats_init(&stats);
    stats.incoming_arrival = {.sec = 1000, .usec = 1};
    stats.active_arrival = {.sec = 1001, .usec = 2};
    stats.agent_handoff = {.sec = 1002, .usec = 3};
    stats.conn_setup_done = {.sec = 1003, .usec = 4};
    stats.deliver_done = {.sec = 1004, .usec = 5};
    stats.reuse_count = 7;
    return stats;
}

// The 88 bytes as the host lays out 64- and 32-bit integers.
std::string raw_bytes(const MSG_STATS &stats) {
    std::string raw;
    // Five times of 16 bytes make 80; the 4-byte count and 4 bytes of padding bring the record to
    // 88.
    for (const MSG_TIME *t : {&stats.incoming_arrival, &stats.active_arrival, &stats.agent_handoff,
                              &stats.conn_setup_done, &stats.deliver_done}) {
        raw.append(reinterpret_cast<const char *>(&t->sec), 8);
        raw.append(reinterpret_cast<const char *>(&t->usec), 8);
    }
    raw.append(reinterpret_cast<const char *>(&stats.reuse_count), 4);
    // The padding that rounds the structure up to a multiple of 8. It is zero because
    // msg_stats_init clears the whole record.
    raw.append(4, '\0');
    return raw;
}

std::string base64(const std::string &raw) {
    vstring_ptr buf(vstring_alloc(10));
    base64_encode(buf.get(), raw.data(), static_cast<ssize_t>(raw.size()));
    return vstring_str(buf.get());
}

TEST(msg_stats, time_attribute_is_the_88_record_bytes) {
    MSG_STATS stats = sample_stats();
    std::string raw = raw_bytes(stats);
    ASSERT_EQ(raw.size(), 88u);
    EXPECT_EQ(memcmp(raw.data(), &stats, 88), 0);
    std::string bytes = written_by([&](VSTREAM *fp) {
        EXPECT_EQ(msg_stats_print(attr_print0, fp, ATTR_FLAG_NONE, &stats), 0);
    });
    // No second null follows the value, since msg_stats_print leaves the list open. The s suffix
    // keeps the nulls inside the literals, which a plain C string would cut off.
    EXPECT_EQ(bytes, "time\0"s + base64(raw) + "\0"s);

    // The added null ends the list. msg_stats_scan does not consume it but leaves it to the
    // enclosing attr_scan0.
    VSTREAM *fp = stream_of(bytes + "\0"s);
    MSG_STATS got;
    msg_stats_init(&got);
    // The nested scan counts as one attribute, hence the result 1.
    EXPECT_EQ(attr_scan0(fp, ATTR_FLAG_STRICT, RECV_ATTR_FUNC(msg_stats_scan, &got), ATTR_TYPE_END),
              1);
    EXPECT_EQ(memcmp(&got, &stats, sizeof(got)), 0);
    vstream_fclose(fp);
}

TEST(msg_stats, wrong_size_leaves_the_record_unchanged) {
    log_capture_start();
    MSG_STATS stats = sample_stats();
    // Cutting at 80 bytes removes the count and the padding: the base64 still decodes, but to the
    // wrong length.
    std::string raw = raw_bytes(stats).substr(0, 80);
    VSTREAM *fp = stream_of("time\0"s + base64(raw) + "\0"s);
    MSG_STATS got;
    msg_stats_init(&got);
    // A nonzero mark, so that a partial copy or a fresh clearing of the record would be noticed.
    got.reuse_count = 42;
    MSG_STATS before = got;
    EXPECT_EQ(msg_stats_scan(attr_scan0, fp, ATTR_FLAG_STRICT, &got), -1);
    EXPECT_EQ(memcmp(&got, &before, sizeof(got)), 0);
    EXPECT_EQ(logged_texts(MSG_WARN),
              std::vector<std::string>{"msg_stats_scan: size mis-match: 80 != 88"});
    vstream_fclose(fp);
}

TEST(msg_stats, missing_time_gives_the_scan_result) {
    log_capture_start();
    // A complete list that lacks "time": the scan finds 0 of the wanted attributes, and
    // msg_stats_scan returns that number, not its own -1.
    VSTREAM *fp = stream_of("other\0x\0\0"s);
    MSG_STATS got;
    msg_stats_init(&got);
    EXPECT_EQ(msg_stats_scan(attr_scan0, fp, ATTR_FLAG_STRICT, &got), 0);
    vstream_fclose(fp);
    // Input that ends at once gives the same 0.
    fp = stream_of("");
    EXPECT_EQ(msg_stats_scan(attr_scan0, fp, ATTR_FLAG_STRICT, &got), 0);
    vstream_fclose(fp);
}

} // namespace
