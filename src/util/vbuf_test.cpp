// vbuf_test.cpp - the buffer core over a fake source and sink: refills,
// push-back, block copies and failing operations.
#include "vbuf.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// A read buffer refilled from a text, at most `chunk` bytes at a time, or
// a write buffer flushed into `sunk`. The VBUF comes first so that the
// operations can find the rest.
struct fake_buffer {
    VBUF vbuf{};
    unsigned char area[8]{};
    std::string source;
    size_t chunk = sizeof(area);
    size_t consumed = 0;
    std::string sunk;
    int refills = 0;
    bool fail_flush = false;
};

fake_buffer *owner(VBUF *bp) {
    return reinterpret_cast<fake_buffer *>(bp);
}

int fake_get_ready(VBUF *bp) {
    fake_buffer *fb = owner(bp);
    size_t n = std::min({fb->chunk, fb->source.size() - fb->consumed, sizeof(fb->area)});
    if (n == 0) {
        bp->flags |= VBUF_FLAG_EOF;
        return -1;
    }
    memcpy(fb->area, fb->source.data() + fb->consumed, n);
    fb->consumed += n;
    fb->refills++;
    bp->ptr = bp->data;
    bp->cnt = -static_cast<ssize_t>(n);
    return 0;
}

int fake_put_ready(VBUF *bp) {
    fake_buffer *fb = owner(bp);
    if (fb->fail_flush) {
        bp->flags |= VBUF_FLAG_WR_ERR;
        return -1;
    }
    fb->sunk.append(reinterpret_cast<char *>(bp->data), static_cast<size_t>(bp->ptr - bp->data));
    bp->ptr = bp->data;
    bp->cnt = bp->len;
    return 0;
}

int fake_space(VBUF *, ssize_t) {
    return -1;
}

void open_for_reading(fake_buffer &fb, const std::string &text, size_t chunk) {
    fb.vbuf = VBUF{.flags = 0,
                   .data = fb.area,
                   .len = sizeof(fb.area),
                   .cnt = 0,
                   .ptr = fb.area,
                   .get_ready = fake_get_ready,
                   .put_ready = fake_put_ready,
                   .space = fake_space};
    fb.source = text;
    fb.chunk = chunk;
}

void open_for_writing(fake_buffer &fb) {
    open_for_reading(fb, "", 0);
    fb.vbuf.cnt = fb.vbuf.len;
}

TEST(vbuf, get_refills_until_end_of_input) {
    for (size_t chunk : {1, 3, 8}) {
        fake_buffer fb;
        open_for_reading(fb, "hello, world\xff", chunk);
        std::string got;
        int ch;
        while ((ch = VBUF_GET(&fb.vbuf)) != -1)
            got += static_cast<char>(ch);
        EXPECT_EQ(got, "hello, world\xff") << chunk;
        EXPECT_TRUE(fb.vbuf.flags & VBUF_FLAG_EOF);
        EXPECT_EQ(vbuf_get(&fb.vbuf), -1);
    }
}

TEST(vbuf, read_copies_across_refills_and_stops_at_end) {
    struct {
        size_t chunk;
        ssize_t want;
        std::string expect;
    } cases[] = {
        {.chunk = 3, .want = 5, .expect = "abcde"},
        {.chunk = 8, .want = 20, .expect = "abcdefghijklmnopq"},
        {.chunk = 1, .want = 0, .expect = ""},
        {.chunk = 1, .want = -4, .expect = ""},
    };

    for (const auto &c : cases) {
        fake_buffer fb;
        open_for_reading(fb, "abcdefghijklmnopq", c.chunk);
        char out[32];
        ssize_t n = vbuf_read(&fb.vbuf, out, c.want);
        EXPECT_EQ(std::string(out, static_cast<size_t>(std::max<ssize_t>(n, 0))), c.expect)
            << c.chunk << " " << c.want;
    }
}

TEST(vbuf, unget_needs_room_before_the_read_position) {
    // A refill that filled the whole area leaves no room before ptr.
    fake_buffer full;
    open_for_reading(full, "abcdefgh", 8);
    ASSERT_EQ(fake_get_ready(&full.vbuf), 0);
    EXPECT_EQ(vbuf_unget(&full.vbuf, 'x'), -1);
    EXPECT_TRUE(full.vbuf.flags & VBUF_FLAG_RD_ERR);

    // A short refill leaves room at the end, but still none before ptr.
    fake_buffer partial;
    open_for_reading(partial, "abc", 8);
    ASSERT_EQ(fake_get_ready(&partial.vbuf), 0);
    EXPECT_EQ(vbuf_unget(&partial.vbuf, 'x'), -1);
    EXPECT_TRUE(partial.vbuf.flags & VBUF_FLAG_RD_ERR);

    // After a byte has been read the push-back works and forgets the end.
    fake_buffer fb;
    open_for_reading(fb, "ab", 8);
    EXPECT_EQ(VBUF_GET(&fb.vbuf), 'a');
    EXPECT_EQ(VBUF_GET(&fb.vbuf), 'b');
    EXPECT_EQ(VBUF_GET(&fb.vbuf), -1);
    EXPECT_TRUE(fb.vbuf.flags & VBUF_FLAG_EOF);
    EXPECT_EQ(vbuf_unget(&fb.vbuf, 0xfe), 0xfe);
    EXPECT_FALSE(fb.vbuf.flags & (VBUF_FLAG_EOF | VBUF_FLAG_RD_ERR));
    EXPECT_EQ(VBUF_GET(&fb.vbuf), 0xfe);

    // Only byte values can be pushed back.
    for (int bad : {-1, 256, 0x1ff}) {
        fake_buffer one;
        open_for_reading(one, "ab", 8);
        VBUF_GET(&one.vbuf);
        EXPECT_EQ(vbuf_unget(&one.vbuf, bad), -1) << bad;
        EXPECT_TRUE(one.vbuf.flags & VBUF_FLAG_RD_ERR) << bad;
    }
}

TEST(vbuf, put_and_write_flush_when_full) {
    fake_buffer fb;
    open_for_writing(fb);
    for (char ch : std::string("0123456789"))
        EXPECT_EQ(VBUF_PUT(&fb.vbuf, ch), ch);
    EXPECT_EQ(vbuf_put(&fb.vbuf, 0xff), 0xff);
    EXPECT_EQ(vbuf_put(&fb.vbuf, -2), 0xfe); // stored and returned as a byte
    EXPECT_EQ(vbuf_write(&fb.vbuf, "abcdefghijklmnopqrstu", 21), 21);
    EXPECT_EQ(vbuf_write(&fb.vbuf, "x", 0), 0);
    fake_put_ready(&fb.vbuf);
    EXPECT_EQ(fb.sunk, "0123456789\xff\xfe"
                       "abcdefghijklmnopqrstu");
}

TEST(vbuf, failed_flush_gives_short_count_and_minus_one) {
    fake_buffer fb;
    open_for_writing(fb);
    fb.fail_flush = true;
    EXPECT_EQ(vbuf_write(&fb.vbuf, "abcdefghijkl", 12), 8);
    EXPECT_EQ(vbuf_put(&fb.vbuf, 'x'), -1);
    EXPECT_EQ(VBUF_PUT(&fb.vbuf, 'x'), -1);
    EXPECT_TRUE(fb.vbuf.flags & VBUF_FLAG_WR_ERR);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(fb.area), 8), "abcdefgh");
}

} // namespace
