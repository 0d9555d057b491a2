// The 16z and 16zT depth codecs: the published vectors, hand-worked cases,
// random round trips, and every truncation of valid data (each input in an
// exact-size heap block, so AddressSanitizer sees any read past the end).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "record/vz_oni.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<uint16_t>;

// Encodes the samples with a byte count of twice the sample count. The default capacity (three
// bytes per sample, plus two bytes for each of up to 65536 table entries, plus 16 spare) leaves
// room for any input, while a nonzero cap forces a smaller buffer to test overflow.
int enc(bool table, const Samples &in, Bytes *out, uint32_t max_value = 65536, uint32_t cap = 0)
{
    out->assign(cap ? cap : in.size() * 3 + 2 * 65536 + 16, 0);
    uint32_t n = (uint32_t)out->size();
    int rc = table ? oni_16zt_compress(in.data(), (uint32_t)in.size() * 2, out->data(), &n, max_value)
                   : oni_16z_compress(in.data(), (uint32_t)in.size() * 2, out->data(), &n);
    // On success n holds the bytes written; on failure out is left empty, so no stale bytes are
    // compared.
    out->resize(rc == 0 ? n : 0);
    return rc;
}

// Decodes from an exact-size heap copy of 'in'.
int dec(bool table, const Bytes &in, Samples *out, size_t cap_samples)
{
    // An exact-size copy puts any read past the end outside the block; one byte is allocated for
    // empty input, so the decoder still gets a real pointer.
    uint8_t *exact = static_cast<uint8_t *>(std::malloc(in.size() ? in.size() : 1));
    if (!in.empty())
        std::memcpy(exact, in.data(), in.size());
    // Filling with 0xDEAD makes any sample the decoder never wrote stand out in a failed
    // comparison.
    out->assign(cap_samples, 0xDEAD);
    // The capacity and the result are in bytes, so n / 2 below is the sample count.
    uint32_t n = (uint32_t)cap_samples * 2;
    int rc = table ? oni_16zt_decompress(exact, (uint32_t)in.size(), out->data(), &n)
                   : oni_16z_decompress(exact, (uint32_t)in.size(), out->data(), &n);
    std::free(exact);
    out->resize(rc == 0 ? n / 2 : 0);
    return rc;
}

struct Vector {
    int line;
    const char *what;
    bool table;
    uint32_t max_value;
    Samples samples;
    Bytes bytes;
};

TEST(OniCodec, KnownVectors)
{
    // Each row encodes its samples, compares every byte, then decodes the bytes back with room for
    // exactly the sample count. The first sample is stored as two little-endian bytes (100 gives
    // 0x64 0x00, 0xFFFF gives 0xFF 0xFF). The 16zT rows start with a 16-bit table count and then
    // the table, so {7, 7, 9} gives count 2, then 7 and 9.
    const Vector rows[] = {
        // published with the format
        {__LINE__, "zero pair as a counter at the end", false, 0, {100, 100, 100}, {0x64, 0x00, 0xE1}},
        {__LINE__, "nibble closed by the escape, then two bytes", false, 0, {100, 101, 300},
         {0x64, 0x00, 0x5F, 0x01, 0x2C}},
        {__LINE__, "escape byte, then one-byte difference", false, 0, {100, 110}, {0x64, 0x00, 0xFF, 0xB6}},
        {__LINE__, "16zT table and one nibble pair", true, 16, {7, 7, 9},
         {0x02, 0x00, 0x07, 0x00, 0x09, 0x00, 0x00, 0x00, 0x65}},
        // worked by hand from the format
        {__LINE__, "zero run before the pending nibble at the end", false, 0, {100, 100, 100, 101},
         {0x64, 0x00, 0xE1, 0x5D}},
        {__LINE__, "fifteen zero pairs make 0xEF", false, 0, Samples(31, 5), {0x05, 0x00, 0xEF}},
        {__LINE__, "sixteen zero pairs", false, 0, Samples(33, 5), {0x05, 0x00, 0xEF, 0xE1}},
        {__LINE__, "pair of +6 and -6", false, 0, {10, 4, 10}, {0x0A, 0x00, 0xC0}},
        {__LINE__, "differences of 63 and -63", false, 0, {100, 37, 100},
         {0x64, 0x00, 0xFF, 0xFF, 0xFF, 0x81}},
        {__LINE__, "a single sample", false, 0, {0xFFFF}, {0xFF, 0xFF}},
        {__LINE__, "16zT of one sample", true, 65536, {40000}, {0x01, 0x00, 0x40, 0x9C, 0x00, 0x00}},
    };
    for (const Vector &v : rows) {
        SCOPED_TRACE(v.what);
        SCOPED_TRACE(v.line);
        Bytes got;
        ASSERT_EQ(enc(v.table, v.samples, &got, v.max_value), 0);
        EXPECT_EQ(got, v.bytes);
        Samples back;
        ASSERT_EQ(dec(v.table, v.bytes, &back, v.samples.size()), 0);
        EXPECT_EQ(back, v.samples);
    }
}

// Every kind keeps samples in 0..32767, the range the 16z encoder accepts for any jump. Kind 1
// makes small steps, kind 2 makes steps large enough to need escapes, and the last kind makes runs
// of up to 40 equal values.
Samples random_samples(std::mt19937 &rng, int kind, size_t n)
{
    Samples s(n);
    std::uniform_int_distribution<int> noise(-8, 8), big(-70, 70), any(0, 32767), len(0, 40);
    uint16_t v = (uint16_t)any(rng);
    for (size_t i = 0; i < n;) {
        switch (kind) {
        case 0: v = (uint16_t)any(rng); break;                          // full range below 32768
        case 1: v = (uint16_t)std::max(0, std::min(32767, v + noise(rng))); break; // smooth depth
        case 2: v = (uint16_t)std::max(0, std::min(32767, v + big(rng))); break;   // escapes
        default: // runs of one value (0 included) and jumps
            v = (rng() % 3 == 0) ? 0 : (uint16_t)any(rng);
            // A run stops at n, and a drawn length of 0 adds nothing before the next value is
            // drawn.
            for (int k = len(rng); k > 0 && i < n; k--)
                s[i++] = v;
            continue;
        }
        s[i++] = v;
    }
    return s;
}

TEST(OniCodec, RandomRoundTripsAndEveryTruncation)
{
    // A fixed seed keeps every failing case repeatable.
    std::mt19937 rng(1234);
    for (int kind = 0; kind < 4; kind++) {
        // Sizes 31, 32 and 33 sit where fifteen zero pairs fill one counter byte and the next pair
        // needs another.
        for (size_t n : {1u, 2u, 3u, 31u, 32u, 33u, 257u}) {
            Samples s = random_samples(rng, kind, n);
            for (bool table : {false, true}) {
                SCOPED_TRACE(testing::Message() << "kind " << kind << " n " << n << " table " << table);
                Bytes z;
                ASSERT_EQ(enc(table, s, &z), 0);
                Samples back;
                ASSERT_EQ(dec(table, z, &back, n), 0);
                ASSERT_EQ(back, s);
                // Output one sample short of the frame: refused.
                if (n > 1) {
                    // Decoding into room for one sample fewer must return 5, not a cut frame.
                    EXPECT_EQ(dec(table, z, &back, n - 1), 5);
                }
                // Every prefix: refused, or a prefix of the samples; never a read past it.
                for (size_t cut = 0; cut < z.size(); cut++) {
                    Bytes p(z.begin(), z.begin() + cut);
                    int rc = dec(table, p, &back, n);
                    // Fewer than two bytes cannot hold the first sample or the table count, so
                    // they give 4; a longer prefix must give 5 or samples that match the start of
                    // the frame.
                    if (cut < 2)
                        EXPECT_EQ(rc, 4) << cut;
                    else if (rc == 0)
                        EXPECT_TRUE(std::equal(back.begin(), back.end(), s.begin())) << cut;
                    else
                        EXPECT_EQ(rc, 5) << cut;
                }
            }
        }
    }
}

TEST(OniCodec, RefusesWhatItCannotRepresentOrDecode)
{
    Bytes out;
    Samples back;
    struct Row {
        int line;
        bool table;
        Samples in;
        uint32_t max_value;
        uint32_t cap;
        int rc;
    } enc_rows[] = {
        {__LINE__, false, {100, 40000}, 0, 0, 5},     // two-byte escape needs bit 7 clear
        {__LINE__, false, {40000, 40001}, 0, 0, 0},   // a small step from a high value is fine
        {__LINE__, true, {7, 16}, 16, 0, 5},          // sample at the max value
        {__LINE__, true, {7}, 0, 0, 5},
        {__LINE__, false, {100, 101, 300}, 0, 4, 5},  // output does not fit
        {__LINE__, true, {7, 7, 9}, 16, 8, 5},
        {__LINE__, false, {}, 0, 0, 4},
        {__LINE__, true, {}, 16, 0, 4},
    };
    // A return of 5 marks input that cannot be encoded or does not fit cap, and 4 marks empty
    // input; a table max_value of 0 refuses every sample.
    for (const Row &r : enc_rows)
        EXPECT_EQ(enc(r.table, r.in, &out, r.max_value, r.cap), r.rc) << r.line;

    // 65536 distinct values do not fit the 16-bit table count.
    Samples all(65536);
    for (uint32_t i = 0; i < all.size(); i++)
        all[i] = (uint16_t)i;
    // All 65536 values overflow the table count; one fewer fits and must round trip.
    EXPECT_EQ(enc(true, all, &out, 65536), 5);
    all.pop_back();
    EXPECT_EQ(enc(true, all, &out, 65536), 0);
    ASSERT_EQ(dec(true, out, &back, all.size()), 0);
    EXPECT_EQ(back, all);

    struct DecRow {
        int line;
        bool table;
        Bytes in;
        int rc;
    } dec_rows[] = {
        {__LINE__, false, {0x64}, 4},
        {__LINE__, false, {0x64, 0x00, 0xD6}, 5},             // first nibble 13
        {__LINE__, false, {0x64, 0x00, 0x6E}, 5},             // second nibble 14
        {__LINE__, false, {0x64, 0x00, 0xFF}, 5},             // ends inside an escape
        {__LINE__, false, {0x64, 0x00, 0x6F}, 5},
        {__LINE__, false, {0x64, 0x00, 0xFF, 0x01}, 5},       // two-byte escape cut
        {__LINE__, true, {0x02, 0x00, 0x07, 0x00}, 5},        // table cut
        {__LINE__, true, {0x02, 0x00, 0x07, 0x00, 0x09, 0x00, 0x02, 0x00}, 5}, // first index 2 of 2
        {__LINE__, true, {0x02, 0x00, 0x07, 0x00, 0x09, 0x00, 0x01, 0x00, 0x5D}, 5}, // index 2
        {__LINE__, true, {0x00, 0x00, 0x00, 0x00}, 5},        // empty table
        {__LINE__, true, {0x01, 0x00, 0x07, 0x00, 0x00, 0x00}, 0},
    };
    // Each malformed input is decoded with room for 64 samples, so a refusal comes from the bytes
    // and not from the capacity.
    for (const DecRow &r : dec_rows)
        EXPECT_EQ(dec(r.table, r.in, &back, 64), r.rc) << r.line;
    uint32_t n = 8;
    uint16_t o[4];
    // Null buffers give 4, the same code as empty input.
    EXPECT_EQ(oni_16z_decompress(nullptr, 4, o, &n), 4);
    EXPECT_EQ(oni_16zt_compress(o, 8, nullptr, &n, 16), 4);
}

} // namespace
