// Frame reassembly against streams from an independent generator, cut in
// every way a transport may cut them.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "core/vz_stream.h"
#include "stream_fixture.h"
#include "vz_test_util.h"

namespace {

using vzt::StreamCase;
using vzt::StreamFrame;

struct Got {
    std::vector<StreamFrame> frames;
    std::vector<size_t> at; // stream offset fed when each frame came out
    vz_stream_state_t st;
};

struct StreamPtr {
    vz_stream_t *s;
    explicit StreamPtr(uint32_t cache)
    {
        vz_stream_cfg_t cfg = {cache};
        s = vz_stream_create(&cfg);
    }
    ~StreamPtr() { vz_stream_destroy(s); }
};

void drain(vz_stream_t *s, Got &g, size_t at)
{
    std::vector<uint8_t> buf(1 << 16);
    vz_frame_desc_t d;
    while (vz_stream_fetch_frames(s, buf.data(), (uint32_t)buf.size(), 1, &d, false) == 1) {
        ASSERT_LE(d.frame_size, buf.size());
        g.frames.push_back({d, std::vector<uint8_t>(buf.begin(), buf.begin() + d.frame_size)});
        g.at.push_back(at);
    }
}

// Feeds the stream in the pieces cuts gives (cut offsets, ascending),
// fetching after every piece.
Got feed(const std::vector<uint8_t> &bytes, const std::vector<size_t> &cuts, uint32_t cache = 64)
{
    StreamPtr sp(cache);
    Got g;
    size_t from = 0;
    auto piece = [&](size_t to) {
        bool ready = vz_stream_feed_input(sp.s, bytes.data() + from, (int)(to - from));
        EXPECT_EQ(ready, vz_stream_fetch_frames(sp.s, nullptr, 0, UINT32_MAX, nullptr, true) > 0);
        from = to;
        drain(sp.s, g, to);
    };
    for (size_t c : cuts)
        piece(c);
    piece(bytes.size());
    vz_stream_get_state(sp.s, &g.st);
    return g;
}

::testing::AssertionResult same_frames(const std::vector<StreamFrame> &want, const Got &got)
{
    if (want.size() != got.frames.size())
        return ::testing::AssertionFailure() << "frames: want " << want.size() << " got "
                                             << got.frames.size();
    for (size_t i = 0; i < want.size(); i++) {
        if (!vzt::same_desc(want[i].desc, got.frames[i].desc))
            return ::testing::AssertionFailure()
                   << "frame " << i << " descriptor: want idx " << want[i].desc.frame_idx << " got "
                   << got.frames[i].desc.frame_idx;
        if (want[i].data != got.frames[i].data)
            return ::testing::AssertionFailure() << "frame " << i << " bytes differ";
    }
    return ::testing::AssertionSuccess();
}

// Everything but the high-water mark, which follows the feed sizes.
::testing::AssertionResult same_counts(const vz_stream_state_t &a, const vz_stream_state_t &b)
{
    if (a.fr_assembled == b.fr_assembled && a.fr_ready == b.fr_ready &&
        a.fr_discarded == b.fr_discarded && a.fr_dropped == b.fr_dropped &&
        a.bytes_discarded == b.bytes_discarded)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "assembled " << a.fr_assembled << "/" << b.fr_assembled << " ready " << a.fr_ready
           << "/" << b.fr_ready << " discarded " << a.fr_discarded << "/" << b.fr_discarded
           << " bytes " << a.bytes_discarded << "/" << b.bytes_discarded;
}

class StreamSplits : public ::testing::TestWithParam<const char *> {};

// Whole, cut once at every offset, byte by byte and at random: the same
// frames (those the generator meant to arrive) and the same counts.
TEST_P(StreamSplits, EveryCutGivesTheGeneratedFrames)
{
    const StreamCase &c = vzt::stream_case(GetParam());
    ASSERT_FALSE(c.frames.empty());
    Got whole = feed(c.bytes, {});
    ASSERT_TRUE(same_frames(c.frames, whole));

    for (size_t k = 1; k < c.bytes.size(); k++) {
        Got g = feed(c.bytes, {k});
        ASSERT_TRUE(same_frames(c.frames, g)) << "cut at " << k;
        ASSERT_TRUE(same_counts(whole.st, g.st)) << "cut at " << k;
    }

    std::vector<size_t> bytewise;
    for (size_t k = 1; k < c.bytes.size(); k++)
        bytewise.push_back(k);
    Got b = feed(c.bytes, bytewise);
    EXPECT_TRUE(same_frames(c.frames, b));
    EXPECT_TRUE(same_counts(whole.st, b.st));

    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; trial++) {
        std::vector<size_t> cuts;
        size_t max_piece = 1 + rng() % 300;
        for (size_t at = 1 + rng() % max_piece; at < c.bytes.size(); at += 1 + rng() % max_piece)
            cuts.push_back(at);
        Got g = feed(c.bytes, cuts);
        ASSERT_TRUE(same_frames(c.frames, g)) << "trial " << trial;
        ASSERT_TRUE(same_counts(whole.st, g.st)) << "trial " << trial;
    }
}

INSTANTIATE_TEST_SUITE_P(Generated, StreamSplits, ::testing::Values("clean", "damaged"));

// Byte by byte, each frame comes out with the last byte it needs: a frame
// over three chunks with its third chunk's last byte, frames of a plain
// multi-frame chunk one by one, and those of a checksummed chunk only when
// the whole chunk has passed its check.
TEST(Stream, FramesBecomeReadyWithTheirLastByte)
{
    const StreamCase &c = vzt::stream_case("clean");
    std::vector<size_t> bytewise;
    for (size_t k = 1; k < c.bytes.size(); k++)
        bytewise.push_back(k);
    Got g = feed(c.bytes, bytewise);
    ASSERT_TRUE(same_frames(c.frames, g));
    auto chunk_end = [&](size_t chunk) { return (size_t)c.plan[chunk][0] + 36 + c.plan[chunk][1]; };
    // Chunks: 0 frame 0; 1-3 frame 1; 4 frames 2..5 (250 bytes each, no
    // checksum); ...; 9 frames 9..12 (checksummed).
    EXPECT_EQ(g.at[1], chunk_end(3));
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(g.at[2 + k], (size_t)c.plan[4][0] + 36 + 250 * (k + 1)) << k;
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(g.at[9 + k], chunk_end(9)) << k;
}

TEST(Stream, FullReadyListDropsTheOldest)
{
    const StreamCase &c = vzt::stream_case("cache");
    ASSERT_EQ(c.frames.size(), 5u);
    StreamPtr sp(2);
    EXPECT_TRUE(vz_stream_feed_input(sp.s, c.bytes.data(), (int)c.bytes.size()));
    vz_stream_state_t st;
    vz_stream_get_state(sp.s, &st);
    EXPECT_EQ(st.fr_ready, 5u);
    EXPECT_EQ(st.fr_dropped, 3u);
    EXPECT_EQ(st.rdy_in_buf, 2u);
    EXPECT_EQ(st.bytes_discarded, 100u + 101 + 102);
    Got g;
    drain(sp.s, g, 0);
    EXPECT_TRUE(same_frames({c.frames[3], c.frames[4]}, g));
}

TEST(Stream, FetchPeekTruncateAndDrop)
{
    const StreamCase &c = vzt::stream_case("cache"); // frames 0..4 of 100..104 bytes
    StreamPtr sp(10);
    vz_stream_feed_input(sp.s, c.bytes.data(), (int)c.bytes.size());
    auto ready = [&] { return vz_stream_fetch_frames(sp.s, nullptr, 0, UINT32_MAX, nullptr, true); };
    ASSERT_EQ(ready(), 5u);

    // Peek copies back to back and leaves the frames in place.
    std::vector<uint8_t> buf(400, 0xEE);
    vz_frame_desc_t d;
    EXPECT_EQ(vz_stream_fetch_frames(sp.s, buf.data(), 150, 2, &d, true), 2u);
    EXPECT_TRUE(vzt::same_desc(d, c.frames[0].desc));
    EXPECT_TRUE(std::equal(c.frames[0].data.begin(), c.frames[0].data.end(), buf.begin()));
    EXPECT_TRUE(std::equal(buf.begin() + 100, buf.begin() + 150, c.frames[1].data.begin()));
    EXPECT_EQ(buf[150], 0xEE);
    EXPECT_EQ(ready(), 5u);

    // A room smaller than the frame: truncated copy, frame gone, and the
    // descriptor's size tells the caller it did not fit.
    buf.assign(buf.size(), 0xEE);
    EXPECT_EQ(vz_stream_fetch_frames(sp.s, buf.data(), 10, 1, &d, false), 1u);
    EXPECT_EQ(d.frame_size, 100u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10, c.frames[0].data.begin()));
    EXPECT_EQ(buf[10], 0xEE);
    EXPECT_EQ(ready(), 4u);

    // No destination, no peek: dropped.
    EXPECT_EQ(vz_stream_fetch_frames(sp.s, nullptr, 0, 2, nullptr, false), 2u);
    EXPECT_EQ(vz_stream_fetch_frames(sp.s, buf.data(), 400, 0, &d, false), 0u);
    // A room above 2^31 is a room, not a negative one: the frames are copied.
    buf.assign(buf.size(), 0xEE);
    EXPECT_EQ(vz_stream_fetch_frames(sp.s, buf.data(), 0x80000000u, 9, &d, false), 2u);
    EXPECT_EQ(d.frame_idx, 3);
    EXPECT_TRUE(std::equal(c.frames[3].data.begin(), c.frames[3].data.end(), buf.begin()));
    EXPECT_TRUE(std::equal(c.frames[4].data.begin(), c.frames[4].data.end(), buf.begin() + 103));
    EXPECT_EQ(vz_stream_fetch_frames(sp.s, buf.data(), 400, 9, &d, false), 0u);
}

TEST(Stream, ResetForgetsEarlierFramesAndWaitsForABoundary)
{
    const StreamCase &c = vzt::stream_case("clean");
    StreamPtr sp(64);
    // Ready frames and one cut inside frame 1's second chunk.
    size_t mid = c.plan[2][0] + 36 + 10;
    ASSERT_TRUE(vz_stream_feed_input(sp.s, c.bytes.data(), (int)mid));
    vz_stream_reset(sp.s);
    vz_stream_state_t st;
    vz_stream_get_state(sp.s, &st);
    EXPECT_EQ(st.rdy_in_buf + st.fr_ready + st.fr_assembled + st.bytes_discarded, 0u);
    EXPECT_NE(st.reset_time.tv_sec, 0);
    EXPECT_EQ(vz_stream_fetch_frames(sp.s, nullptr, 0, UINT32_MAX, nullptr, true), 0u);

    // The rest of frame 1 arrives without a boundary header: nothing of it.
    vz_stream_feed_input(sp.s, c.bytes.data() + mid, (int)(c.bytes.size() - mid));
    Got g;
    drain(sp.s, g, 0);
    std::vector<StreamFrame> want(c.frames.begin() + 2, c.frames.end());
    EXPECT_TRUE(same_frames(want, g));
}

TEST(Stream, EmptyAndBadArguments)
{
    StreamPtr sp(4);
    const uint8_t b[2] = {0xFB, 0x98};
    EXPECT_FALSE(vz_stream_feed_input(sp.s, b, 0));
    EXPECT_FALSE(vz_stream_feed_input(sp.s, b, -3));
    EXPECT_FALSE(vz_stream_feed_input(sp.s, nullptr, 10));
    EXPECT_FALSE(vz_stream_feed_input(nullptr, b, 2));
    EXPECT_EQ(vz_stream_fetch_frames(nullptr, nullptr, 0, 1, nullptr, true), 0u);
    vz_stream_cfg_t cfg = {7};
    vz_stream_set_cfg(sp.s, &cfg);
    cfg.cache_frames_cnt = 0;
    EXPECT_EQ(vz_stream_get_cfg(sp.s, &cfg), &cfg);
    EXPECT_EQ(cfg.cache_frames_cnt, 7u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VZ_NO_AS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VZ_NO_AS_LIMIT 1
#endif
#endif

#ifndef VZ_NO_AS_LIMIT
// Runs in a child: feeds a header and one byte while the address space is
// too small for a frame block, then the rest with the limit lifted.
void run_short_of_memory(const std::vector<uint8_t> &in, const std::vector<uint8_t> &last,
                         uint32_t S)
{
    std::vector<uint8_t> out(S);
    vz_stream_cfg_t cfg = {8};
    vz_stream_t *s = vz_stream_create(&cfg);
    rlimit old, lim;
    getrlimit(RLIMIT_AS, &old);
    unsigned long pages = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f || std::fscanf(f, "%lu", &pages) != 1)
        std::exit(2);
    std::fclose(f);
    lim = old;
    lim.rlim_cur = pages * (unsigned long)sysconf(_SC_PAGESIZE) + S / 2;
    setrlimit(RLIMIT_AS, &lim);
    vz_stream_feed_input(s, in.data(), 37); // header and one byte: no block
    setrlimit(RLIMIT_AS, &old);
    vz_stream_feed_input(s, in.data() + 37, (int)(in.size() - 37));
    vz_frame_desc_t d;
    bool ok = vz_stream_fetch_frames(s, out.data(), S, 1, &d, false) == 1 &&
              d.frame_idx == 8 && out == last &&
              vz_stream_fetch_frames(s, out.data(), S, 1, &d, false) == 0;
    std::exit(ok ? 0 : 1);
}
#endif

// A frame block that cannot be had loses its frame, and the rest of that
// frame's chunk is not taken for the start of another: with three frames in
// one chunk and the memory gone for the first, none of them comes out (they
// would come out shifted), and the next chunk's frame does.
TEST(Stream, FrameWithoutMemoryIsNotRebuiltFromItsMiddle)
{
#ifdef VZ_NO_AS_LIMIT
    GTEST_SKIP() << "the sanitizers reserve more address space than a limit allows";
#else
    const uint32_t S = 1 << 20;
    std::vector<uint8_t> in, next(S);
    vz_ostream_t *os = vz_ostream_create();
    auto chunk = [&](uint16_t idx, uint32_t len) {
        std::vector<uint8_t> data(len);
        for (uint32_t i = 0; i < len; i++)
            data[i] = (uint8_t)(i * 7 + idx);
        vz_frame_desc_t d = {};
        d.frame_size = S;
        d.frame_idx = idx;
        vz_stream_hdr_t h;
        vz_ostream_mkhdr(os, &h, &d, data.data(), (int)len, 0);
        const uint8_t *hp = reinterpret_cast<const uint8_t *>(&h);
        in.insert(in.end(), hp, hp + 36);
        in.insert(in.end(), data.begin(), data.end());
        return data;
    };
    chunk(5, 3 * S);
    std::vector<uint8_t> last = chunk(8, S);
    vz_ostream_destroy(os);

    EXPECT_EXIT(run_short_of_memory(in, last, S), ::testing::ExitedWithCode(0), "");
#endif
}

// A camera may declare 1-byte frames in a checksummed chunk of the largest
// length: until the chunk's check, its frames are held back, but no more of
// them than the ready list may keep, so memory stays near the bytes in
// flight rather than one block per byte. The frames that come out, and the
// counts, are those the ready list's limit leaves (the last eight), and none
// when the check fails.
TEST(Stream, TinyFramesOfAnUncheckedChunkHoldNoMoreThanTheLimit)
{
    const uint32_t len = VZ_STREAM_CHUNK_MAX, piece = 1u << 20;
    struct Row {
        int line;
        const char *label;
        bool damaged;
    } rows[] = {{__LINE__, "checksum good", false}, {__LINE__, "checksum bad", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        std::vector<uint8_t> in(36 + (size_t)len);
        for (uint32_t i = 0; i < len; i++)
            in[36 + i] = (uint8_t)(i * 7 + 3);
        vz_ostream_t *os = vz_ostream_create();
        uint8_t on = 1;
        vz_ostream_set_cfg(os, &on);
        vz_frame_desc_t d = {};
        d.frame_size = 1;
        d.frame_idx = 100;
        vz_stream_hdr_t h;
        ASSERT_EQ(vz_ostream_mkhdr(os, &h, &d, in.data() + 36, (int)len, 0), (int)len);
        vz_ostream_destroy(os);
        ASSERT_TRUE(h.flags & VZ_STREAM_F_CKSUM);
        std::memcpy(in.data(), &h, 36);
        if (r.damaged)
            in[36 + len / 2] ^= 0x40;

        StreamPtr sp(8);
        size_t base = vzt::heap_in_use(), peak = base;
        for (size_t at = 0; at < in.size(); at += piece) {
            size_t n = in.size() - at < piece ? in.size() - at : piece;
            vz_stream_feed_input(sp.s, in.data() + at, (int)n);
            size_t now = vzt::heap_in_use();
            peak = now > peak ? now : peak;
        }
        EXPECT_LT(peak - base, (size_t)2 * piece);

        vz_stream_state_t st;
        vz_stream_get_state(sp.s, &st);
        Got g;
        drain(sp.s, g, 0);
        if (r.damaged) {
            EXPECT_EQ(g.frames.size(), 0u);
            EXPECT_EQ(st.fr_ready, 0u);
            EXPECT_EQ(st.fr_discarded, len);
            EXPECT_EQ(st.fr_assembled, 0u);
            continue;
        }
        ASSERT_EQ(g.frames.size(), 8u);
        for (uint32_t k = 0; k < 8; k++) {
            uint32_t i = len - 8 + k;
            EXPECT_EQ(g.frames[k].data, std::vector<uint8_t>{(uint8_t)(i * 7 + 3)}) << k;
            EXPECT_EQ(g.frames[k].desc.frame_idx, (uint16_t)(100 + i)) << k;
        }
        EXPECT_EQ(st.fr_assembled, len);
        EXPECT_EQ(st.fr_ready, len);
        EXPECT_EQ(st.fr_dropped, len - 8);
        EXPECT_EQ(st.bytes_discarded, len - 8);
        EXPECT_EQ(st.fr_discarded, 0u);
    }
}

// The builder, checksum switch on, writes the headers the generator writes.
TEST(OStream, HeadersMatchTheGenerator)
{
    const StreamCase &c = vzt::stream_case("builder");
    vz_ostream_t *os = vz_ostream_create();
    ASSERT_NE(os, nullptr);
    uint8_t on = 1, got = 0;
    vz_ostream_set_cfg(os, &on);
    for (size_t i = 0; i < c.plan.size(); i++) {
        const uint8_t *want = c.bytes.data() + c.plan[i][0];
        vz_frame_desc_t d;
        std::memcpy(&d, want + 8, sizeof d);
        d.ext = 0;
        vz_stream_hdr_t h;
        int len = (int)c.plan[i][1];
        EXPECT_EQ(vz_ostream_mkhdr(os, &h, &d, want + 36, len, (int)c.plan[i][2]), len);
        EXPECT_EQ(std::memcmp(&h, want, 36), 0) << "chunk " << i;
    }
    // A new stream restarts the counter and keeps the switch.
    vz_ostream_reset(os);
    EXPECT_EQ(*vz_ostream_get_cfg(os, &got), 1);
    vz_stream_hdr_t h;
    std::memcpy(&h, c.bytes.data(), 36); // descriptor read from inside the header
    EXPECT_EQ(vz_ostream_mkhdr(os, &h, &h.desc, c.bytes.data() + 36, (int)c.plan[0][1], 0),
              (int)c.plan[0][1]);
    EXPECT_EQ(std::memcmp(&h, c.bytes.data(), 36), 0);
    vz_ostream_destroy(os);
}

TEST(OStream, RefusesMissingHeaderDescriptorOrLength)
{
    vz_ostream_t *os = vz_ostream_create();
    vz_stream_hdr_t h;
    vz_frame_desc_t d = {};
    d.frame_size = 4;
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(vz_ostream_mkhdr(os, nullptr, &d, data, 4, 0), -1);
    EXPECT_EQ(vz_ostream_mkhdr(os, &h, nullptr, data, 4, 0), -1);
    EXPECT_EQ(vz_ostream_mkhdr(os, &h, &d, data, -1, 0), -1);
    // Nothing was counted: the first header still carries counter 0.
    EXPECT_EQ(vz_ostream_mkhdr(os, &h, &d, data, 4, 0), 4);
    EXPECT_EQ(h.hdr_idx, 0);
    EXPECT_EQ(h.fr_bound, 1);
    vz_ostream_destroy(os);
}

} // namespace
