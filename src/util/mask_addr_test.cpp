/*
 * Checks mask_addr() on all-ones addresses, where each cleared bit shows, and on a bit count
 * beyond the address size.
 */
#include "mask_addr.h"

#include <array>
#include <gtest/gtest.h>

TEST(mask_addr, keeps_network_bits) {
    struct {
        unsigned bits;
        std::array<unsigned char, 4> want;
    } cases[] = {
        {20, {255, 255, 240, 0}}, {0, {0, 0, 0, 0}},   {32, {255, 255, 255, 255}},
        {8, {255, 0, 0, 0}},      {1, {128, 0, 0, 0}}, {31, {255, 255, 255, 254}},
    };

    for (const auto &c : cases) {
        std::array<unsigned char, 4> addr = {255, 255, 255, 255};
        mask_addr(addr.data(), 4, c.bits);
        EXPECT_EQ(addr, c.want) << c.bits;
    }
    std::array<unsigned char, 16> addr6;
    addr6.fill(0xff);
    // 68 bits are 8 whole bytes and 4 bits, so byte 8 becomes 0xf0.
    mask_addr(addr6.data(), 16, 68);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(addr6[i], i < 8 ? 0xff : i == 8 ? 0xf0 : 0) << i;
}

TEST(mask_addr, too_many_bits_panic) {
    unsigned char addr[4] = {};
    // 33 is the smallest count that 4 bytes cannot hold.
    EXPECT_DEATH(mask_addr(addr, 4, 33),
                 "mask_addr: address byte count 4 too small for bit count 33");
}
