/*
 * Checks the encoder and decoder against known pairs, then against all byte values, and last with
 * malformed input. Results are compared by length as well as content, since decoded data may
 * contain zero bytes.
 */
#include "base64_code.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Built from the stored length, so an embedded zero byte does not cut the comparison short.
std::string content(VSTRING *vp) {
    return std::string(vstring_str(vp), VSTRING_LEN(vp));
}

} // namespace

TEST(base64_code, rfc4648_vectors_both_ways) {
    struct {
        const char *plain;
        const char *encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };

    // Starts tiny, so the longer cases need the buffer to grow.
    VSTRING *buf = vstring_alloc(1);
    for (const auto &c : cases) {
        // The encoded text is compared before the decode below overwrites the same buffer.
        EXPECT_STREQ(vstring_str(base64_encode(buf, c.plain, strlen(c.plain))), c.encoded);
        ASSERT_NE(base64_decode(buf, c.encoded, strlen(c.encoded)), nullptr) << c.encoded;
        EXPECT_EQ(content(buf), c.plain);
        EXPECT_EQ(vstring_end(buf)[0], 0);
    }
    vstring_free(buf);
}

TEST(base64_code, every_byte_value_round_trips) {
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(static_cast<char>(i));
    VSTRING *encoded = vstring_alloc(1);
    VSTRING *decoded = vstring_alloc(1);
    // Lengths 256, 255 and 254 leave remainders of 1, 0 and 2 bytes, covering both padded endings
    // and the unpadded one.
    for (size_t len : {all.size(), all.size() - 1, all.size() - 2}) {
        base64_encode(encoded, all.data(), static_cast<ssize_t>(len));
        EXPECT_EQ(VSTRING_LEN(encoded), static_cast<ssize_t>((len + 2) / 3 * 4));
        ASSERT_NE(base64_decode(decoded, vstring_str(encoded), VSTRING_LEN(encoded)), nullptr);
        EXPECT_EQ(content(decoded), all.substr(0, len));
    }
    // Both non-alphanumeric characters of the alphabet appear.
    EXPECT_STREQ(vstring_str(base64_encode(encoded, "\xfb\xff", 2)), "+/8=");
    vstring_free(encoded);
    vstring_free(decoded);
}

TEST(base64_code, decode_rejects_bad_input_and_stops_at_padding) {
    VSTRING *buf = vstring_alloc(1);
    // The first two fail on length alone. "Zm9v!A==" fails only in its second group, and the \x80
    // byte checks that the table lookup is unsigned.
    for (const char *bad : {"Zm9vY", "Zm9", "Zm9v!A==", "=Zg=", "Z===", "Zm8*", "Zm\x80v"})
        EXPECT_EQ(base64_decode(buf, bad, strlen(bad)), nullptr) << bad;
    // Anything after a padded group is ignored.
    ASSERT_NE(base64_decode(buf, "Zg==Zm9v", 8), nullptr);
    EXPECT_EQ(content(buf), "f");
    // The 'v' after '=' is not looked at, so only the first two characters count.
    ASSERT_NE(base64_decode(buf, "Zm=v", 4), nullptr);
    EXPECT_EQ(content(buf), "f");
    vstring_free(buf);
}
