// The transport thread feeds while callers fetch and read statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/vz_stream.h"
#include "stream_fixture.h"

namespace {

const int REPEAT = 20;

// Feeds the clean stream REPEAT times in random pieces.
void feeder(vz_stream_t *s, const std::vector<uint8_t> &bytes, std::atomic<bool> &done)
{
    std::mt19937 rng(11);
    for (int r = 0; r < REPEAT; r++) {
        size_t at = 0;
        while (at < bytes.size()) {
            size_t n = std::min<size_t>(bytes.size() - at, 1 + rng() % 700);
            vz_stream_feed_input(s, bytes.data() + at, (int)n);
            at += n;
        }
    }
    done = true;
}

// Takes frames one at a time until the feeder is done and nothing is left;
// a frame reported is a frame copied (the sentinel descriptor is replaced).
std::vector<vzt::StreamFrame> fetcher(vz_stream_t *s, std::atomic<bool> &done)
{
    std::vector<vzt::StreamFrame> got;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
        bool finished = done;
        vz_frame_desc_t d;
        std::memset(&d, 0xA5, sizeof d);
        uint32_t n = vz_stream_fetch_frames(s, buf.data(), (uint32_t)buf.size(), 1, &d, false);
        if (n == 1) {
            EXPECT_NE(d.frame_size, 0xA5A5A5A5u);
            if (d.frame_size > buf.size())
                break;
            got.push_back({d, std::vector<uint8_t>(buf.begin(), buf.begin() + d.frame_size)});
            continue;
        }
        EXPECT_EQ(n, 0u);
        if (finished)
            break;
        vz_stream_state_t st;
        vz_stream_get_state(s, &st);
        EXPECT_LE(st.rdy_in_buf, st.fr_ready);
        std::this_thread::yield();
    }
    return got;
}

bool same(const vzt::StreamFrame &a, const vzt::StreamFrame &b)
{
    return vzt::same_desc(a.desc, b.desc) && a.data == b.data;
}

TEST(StreamMt, OneFeederOneFetcherGetEveryFrameInOrder)
{
    const vzt::StreamCase &c = vzt::stream_case("clean");
    vz_stream_cfg_t cfg = {100000};
    vz_stream_t *s = vz_stream_create(&cfg);
    std::atomic<bool> done{false};
    std::vector<vzt::StreamFrame> got;
    std::thread f(feeder, s, std::cref(c.bytes), std::ref(done));
    std::thread g([&] { got = fetcher(s, done); });
    f.join();
    g.join();
    ASSERT_EQ(got.size(), c.frames.size() * REPEAT);
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_TRUE(same(got[i], c.frames[i % c.frames.size()])) << "frame " << i;
    vz_stream_destroy(s);
}

// Two callers racing for the same frames: each frame goes to exactly one,
// in order for each, and none is reported without being delivered.
TEST(StreamMt, TwoFetchersShareTheFramesExactly)
{
    const vzt::StreamCase &c = vzt::stream_case("clean");
    vz_stream_cfg_t cfg = {100000};
    vz_stream_t *s = vz_stream_create(&cfg);
    std::atomic<bool> done{false};
    std::vector<vzt::StreamFrame> a, b;
    std::thread f(feeder, s, std::cref(c.bytes), std::ref(done));
    std::thread ga([&] { a = fetcher(s, done); });
    std::thread gb([&] { b = fetcher(s, done); });
    f.join();
    ga.join();
    gb.join();
    EXPECT_EQ(a.size() + b.size(), c.frames.size() * REPEAT);
    // Each fetcher's frames follow the stream's order.
    for (auto *got : {&a, &b}) {
        size_t pos = 0;
        for (auto &fr : *got) {
            size_t end = c.frames.size() * REPEAT;
            while (pos < end && !same(fr, c.frames[pos % c.frames.size()]))
                pos++;
            ASSERT_LT(pos, end) << "a frame out of order or not in the stream";
            pos++;
        }
    }
    vz_stream_destroy(s);
}

} // namespace
