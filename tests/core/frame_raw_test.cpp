// The raw re-layout of DCS frames, checked against frames built here from
// the layout (four blocks of meta data and big-endian samples) and an
// output composed from the same table: header words, four planes of signed
// 11-bit values, three meta rows of 192 byte values each.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vzt_cap_fixture.h"

namespace {

// One frame's layout: format number, width and height in samples, and the meta bytes in front of
// each of the four blocks.
struct Shape {
    uint16_t fmt;
    uint32_t w, h, meta;
};

// Deterministic 16-bit sample for block k and index i, different per block, so a value taken from
// the wrong block or position shows.
uint16_t sample(uint32_t k, uint32_t i) { return (uint16_t)(i * 2654435761u >> 7) ^ (uint16_t)(k * 0x1357); }
uint8_t meta_byte(uint32_t k, uint32_t i) { return (uint8_t)(i * 7 + k * 61 + 1); }

// Format 37 rows carry twice the frame width; the output uses this width for its planes and its
// meta rows.
uint32_t out_width(const Shape &s) { return s.fmt == 37 ? 2 * s.w : s.w; }

// Four blocks, each its meta bytes then out_width·h samples high byte first: 4·(meta +
// 2·out_width·h) bytes in all.
std::vector<uint8_t> build_raw(const Shape &s)
{
    const uint32_t vals = out_width(s) * s.h;
    std::vector<uint8_t> raw;
    for (uint32_t k = 0; k < 4; k++) {
        for (uint32_t i = 0; i < s.meta; i++)
            raw.push_back(meta_byte(k, i));
        for (uint32_t i = 0; i < vals; i++) {
            raw.push_back((uint8_t)(sample(k, i) >> 8)); // big endian
            raw.push_back((uint8_t)sample(k, i));
        }
    }
    return raw;
}

// Bits 14..4 as an 11-bit two's complement number.
uint16_t signed_value(uint16_t s)
{
    // s = 0x7FF0 gives 0x7FF, whose bit 0x400 is set, so -1 and then 0xFFFF; s = 0x3FF0 stays
    // 0x3FF = 1023.
    int v = (s >> 4) & 0x7FF;
    if (v & 0x400)
        v -= 0x800;
    return (uint16_t)(int16_t)v;
}

std::vector<uint16_t> expected(const Shape &s, bool with_meta)
{
    const uint32_t ow = out_width(s), vals = ow * s.h;
    // Two header words: the output width, and the height 4·h + 12, four planes of h rows plus
    // three meta rows per block; h = 240 gives 972.
    std::vector<uint16_t> out = {(uint16_t)ow, (uint16_t)(4 * s.h + 12)};
    for (uint32_t k = 0; k < 4; k++) {
        for (uint32_t i = 0; i < vals; i++)
            out.push_back(signed_value(sample(k, i)));
        for (uint32_t r = 0; r < 3; r++)
            for (uint32_t c = 0; c < ow; c++)
                out.push_back(with_meta && c < 192 ? meta_byte(k, 4 + r * 196 + c) : 0);
    }
    return out;
}

vezor_frame_info_t info_of(const Shape &s, uint32_t raw_size)
{
    vezor_frame_info_t fi;
    std::memset(&fi, 0, sizeof fi);
    fi.frame_format = s.fmt;
    fi.width = s.w;
    fi.height = s.h;
    fi.meta_size = s.meta;
    fi.frame_size = raw_size;
    return fi;
}

TEST(FrameRaw, LayoutOfBothFormats)
{
    vzt::CapDev d;
    ASSERT_TRUE(d.open);
    struct Row {
        int line;
        const char *label;
        Shape s;
        bool meta_rows;
    } rows[] = {
        {__LINE__, "320x240 format 2", {2, 320, 240, 600}, true},
        {__LINE__, "AB raw, output width exactly 192", {37, 96, 5, 592}, true},
        {__LINE__, "meta one byte short of three rows: none shown", {2, 200, 3, 591}, false},
        {__LINE__, "no meta", {37, 100, 2, 0}, false},
        {__LINE__, "193 samples: the last ones converted too", {2, 193, 1, 592}, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        std::vector<uint8_t> raw = build_raw(r.s);
        std::vector<uint16_t> want = expected(r.s, r.meta_rows);
        // Three spare words of 0xABCD catch any write beyond the expected output.
        std::vector<uint16_t> out(want.size() + 3, 0xABCD);
        vezor_frame_info_t fi = info_of(r.s, (uint32_t)raw.size());
        // The result is the number of bytes written.
        ASSERT_EQ(vezor_get_raw_frames_ex(&d.d, out.data(), (uint32_t)(out.size() * 2), raw.data(),
                                          (uint32_t)raw.size(), &fi),
                  (int)(want.size() * 2));
        EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + (long)want.size()), want);
        EXPECT_EQ(out[want.size()], 0xABCD) << "written past the output";
    }
}

TEST(FrameRaw, SizeRulesAndRefusals)
{
    vzt::CapDev d;
    ASSERT_TRUE(d.open);
    // 320 x 240, format 2, 600 meta bytes; the first call shows this frame passes at exactly the
    // needed sizes.
    const Shape vga{2, 320, 240, 600};
    std::vector<uint8_t> raw = build_raw(vga);
    std::vector<uint16_t> out(622084 / 2 + 8, 0x5555);
    vezor_frame_info_t fi = info_of(vga, (uint32_t)raw.size());
    // 4 + 4 x (153600 + 1920) bytes, output height 4 x 240 + 12.
    EXPECT_EQ(vezor_get_raw_frames_ex(&d.d, out.data(), 622084, raw.data(), (uint32_t)raw.size(), &fi),
              622084);
    // out[1] is the output height, 4·240 + 12.
    EXPECT_EQ(out[1], 972);
    // Width 191 is below the 192 columns of a meta row, and 4·16381 + 12 = 65536 does not fit the
    // 16-bit height word; these refusals return 0, only another format gives -1.
    struct Row {
        int line;
        const char *label;
        Shape s;
        int64_t dst_delta, raw_delta;
        int want;
    } rows[] = {
        {__LINE__, "destination one byte short", vga, -1, 0, 0},
        {__LINE__, "raw frame one byte short", vga, 0, -1, 0},
        {__LINE__, "output width 191", {2, 191, 4, 600}, 0, 0, 0},
        {__LINE__, "output height 65536", {2, 192, 16381, 0}, 0, 0, 0},
        {__LINE__, "other format", {3, 320, 240, 600}, 0, 0, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        const uint64_t ow = out_width(r.s);
        // Output bytes: 4 of header, then per block ow·h samples and three meta rows of ow words,
        // 2 bytes each.
        const uint64_t need = 4 + 4 * (ow * r.s.h * 2 + ow * 6);
        // Input bytes: four blocks of meta plus ow·h 2-byte samples.
        const uint64_t in = 4ull * (r.s.meta + ow * r.s.h * 2);
        std::vector<uint8_t> src(in + 16, 0x11);
        std::vector<uint16_t> dst(need / 2 + 8, 0x5555);
        vezor_frame_info_t f = info_of(r.s, (uint32_t)in);
        EXPECT_EQ(vezor_get_raw_frames_ex(&d.d, dst.data(), (uint32_t)(need + r.dst_delta), src.data(),
                                          (uint32_t)(in + r.raw_delta), &f),
                  r.want);
        // dst[0] still holds 0x5555, so not even the header was written.
        EXPECT_EQ(dst[0], 0x5555) << "nothing written";
    }
    vezor_dev_t closed = d.d;
    // A device without a handler returns -1.
    closed.handler = nullptr;
    EXPECT_EQ(vezor_get_raw_frames_ex(&closed, out.data(), 622084, raw.data(), (uint32_t)raw.size(), &fi),
              -1);
}

} // namespace
