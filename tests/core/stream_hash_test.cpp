#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "check_values.h"
#include "core/vz_stream.h"

namespace {

TEST(StreamHash16, PublishedCheckValues)
{
    vzt::expect_check_values(
        [](const uint8_t *p, size_t n) { return vz_stream_hash16(p, (int)n, 0); },
        vzt::fletcher16_values());
}

TEST(StreamHash16, EmptyOrNegativeLengthReturnsSeed)
{
    EXPECT_EQ(vz_stream_hash16("x", 0, 0xBEEF), 0xBEEF);
    EXPECT_EQ(vz_stream_hash16("x", -5, 0x1234), 0x1234);
}

// The running result passed on as the seed equals one hash over the whole,
// which is how calibration files chain their blocks. Long all-0xFF input
// pushes the 32-bit sums to their limit between reductions.
TEST(StreamHash16, SeedChainsPiecesAndLongInputsStayExact)
{
    std::vector<uint8_t> ff(200000, 0xFF), mix(70001);
    for (size_t i = 0; i < mix.size(); i++)
        mix[i] = (uint8_t)(i * 131 + (i >> 7));
    for (auto *buf : {&ff, &mix}) {
        // Per-byte definition, reduced at every step.
        uint32_t s1 = 0, s2 = 0;
        for (uint8_t b : *buf) {
            s1 = (s1 + b) % 255;
            s2 = (s2 + s1) % 255;
        }
        uint16_t whole = vz_stream_hash16(buf->data(), (int)buf->size(), 0);
        EXPECT_EQ(whole, (uint16_t)(s2 << 8 | s1));
        for (size_t cut : {(size_t)1, (size_t)5800, (size_t)5801, buf->size() - 1}) {
            uint16_t h = vz_stream_hash16(buf->data(), (int)cut, 0);
            h = vz_stream_hash16(buf->data() + cut, (int)(buf->size() - cut), h);
            EXPECT_EQ(h, whole) << "cut " << cut;
        }
    }
}

} // namespace
