#include "test_support.h"
#include "vstring_get.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A read-only stream holding exactly these bytes (a temporary file).
VSTREAM *stream_of(const std::string &bytes) {
    temp_dir dir;
    std::string path = dir.file("input");
    write_file(path, bytes);
    VSTREAM *fp = vstream_fopen(path.c_str(), O_RDONLY, 0);
    if (fp == nullptr)
        abort();
    return fp; // the open file outlives its removed directory
}

using records = std::vector<std::pair<int, std::string>>; // (result, content)

// Reads records until the reader returns -1 (included as the last record).
template <typename Reader> records read_all(const std::string &input, Reader reader) {
    VSTREAM *fp = stream_of(input);
    VSTRING *vp = vstring_alloc(1);
    records got;
    for (int i = 0; i < 1000000; i++) {
        int result = reader(vp, fp);
        EXPECT_EQ(vstring_end(vp)[0], 0); // always terminated
        got.emplace_back(result, std::string(vstring_str(vp), VSTRING_LEN(vp)));
        if (result == -1)
            break;
    }
    vstring_free(vp);
    vstream_fclose(fp);
    return got;
}

} // namespace

TEST(vstring_get, unbounded_readers) {
    EXPECT_EQ(read_all("ab\ncd", vstring_get), (records{{'\n', "ab\n"}, {'d', "cd"}, {-1, ""}}));
    EXPECT_EQ(read_all("abc", vstring_get_nonl), (records{{'c', "abc"}, {-1, ""}}));
    EXPECT_EQ(read_all("", vstring_get_nonl), (records{{-1, ""}}));
    EXPECT_EQ(read_all("\n", vstring_get_nonl), (records{{'\n', ""}, {-1, ""}}));
    EXPECT_EQ(read_all(std::string("a\0\0b", 4), vstring_get_null),
              (records{{0, "a"}, {0, ""}, {'b', "b"}, {-1, ""}}));
    // Bytes come back as 0..255, so a 0xff byte is not end of input.
    EXPECT_EQ(read_all("x\xff", vstring_get), (records{{0xff, "x\xff"}, {-1, ""}}));
}

TEST(vstring_get, bounded_readers) {
    auto bound = [](auto reader, ssize_t n) {
        return [=](VSTRING *vp, VSTREAM *fp) { return reader(vp, fp, n); };
    };

    // The newline counts against the bound; the rest stays in the stream.
    EXPECT_EQ(read_all("abcdef\n", bound(vstring_get_bound, 4)),
              (records{{'d', "abcd"}, {'\n', "ef\n"}, {-1, ""}}));
    // Exact fill, newline included.
    EXPECT_EQ(read_all("abc\nd", bound(vstring_get_bound, 4)),
              (records{{'\n', "abc\n"}, {'d', "d"}, {-1, ""}}));
    // Exact fill without the terminator: it comes back as an empty record.
    EXPECT_EQ(read_all("abcd\nxy", bound(vstring_get_nonl_bound, 4)),
              (records{{'d', "abcd"}, {'\n', ""}, {'y', "xy"}, {-1, ""}}));
    EXPECT_EQ(read_all("abcdef\n", bound(vstring_get_nonl_bound, 4)),
              (records{{'d', "abcd"}, {'\n', "ef"}, {-1, ""}}));
    EXPECT_EQ(read_all(std::string("abc\0", 4), bound(vstring_get_null_bound, 3)),
              (records{{'c', "abc"}, {0, ""}, {-1, ""}}));
    EXPECT_EQ(read_all("ab\n", bound(vstring_get_nonl_bound, 1)),
              (records{{'a', "a"}, {'b', "b"}, {'\n', ""}, {-1, ""}}));
}

TEST(vstring_get_death, bound_below_one_panics) {
    VSTREAM *fp = stream_of("x");
    VSTRING *vp = vstring_alloc(1);
    EXPECT_DEATH(vstring_get_nonl_bound(vp, fp, 0), "vstring_get_nonl_bound: invalid bound 0");
    vstring_free(vp);
    vstream_fclose(fp);
}

namespace {

// Byte-at-a-time model of the readers over a string, for comparison.
records model(const std::string &in, int term, bool keep_term, ssize_t bound) {
    records out;
    size_t pos = 0;
    for (;;) {
        std::string rec;
        int ended = -1;
        while ((ssize_t)rec.size() < bound && pos < in.size()) {
            int ch = static_cast<unsigned char>(in[pos++]);
            if (ch == term && !keep_term) {
                ended = term;
                break;
            }
            rec.push_back(static_cast<char>(ch));
            if (ch == term)
                break;
        }
        int result = ended == term ? term : rec.empty() ? -1 : (unsigned char)rec.back();
        out.emplace_back(result, rec);
        if (result == -1)
            return out;
    }
}

} // namespace

TEST(vstring_get, records_across_buffer_refills_match_the_model) {
    // Lines of many lengths, some longer than a stream buffer.
    std::string input;
    unsigned x = 1;
    for (int i = 0; i < 300; i++) {
        x = x * 1103515245 + 12345;
        size_t len = (x >> 16) % (i % 10 == 0 ? 9000 : 90);
        input.append(len, static_cast<char>('a' + i % 26));
        input.push_back(i % 3 ? '\n' : '\0');
    }
    for (ssize_t bound : {1, 7, 4096, 5000, 100000}) {
        auto run = [&](auto reader, int term, bool keep) {
            records got =
                read_all(input, [&](VSTRING *vp, VSTREAM *fp) { return reader(vp, fp, bound); });
            EXPECT_EQ(got, model(input, term, keep, bound))
                << "bound " << bound << " term " << term << " keep " << keep;
        };
        run(vstring_get_bound, '\n', true);
        run(vstring_get_nonl_bound, '\n', false);
        run(vstring_get_null_bound, 0, false);
    }
}
