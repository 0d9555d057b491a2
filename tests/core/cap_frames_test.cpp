// Frame requests: what lands in the caller's buffer, what the callbacks see,
// the driver's raw hooks, and buffers too small or missing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vzt_cap_fixture.h"
#include "log_capture.h"

namespace {

using vzt::CapDev;

// What the frame-ready callback saw.
struct Seen {
    std::thread::id thread;
    vezor_frame_info_t info;
    const void *data;
    bool bytes_ok; // every byte the information promises is the frame's own
};
std::vector<Seen> g_seen;

bool frame_bytes_ok(const uint8_t *p, uint16_t idx, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (p[i] != vzt::frame_byte(idx, i))
            return false;
    return true;
}

void on_frame(vezor_dev_t *, vezor_frame_t *f)
{
    // Reads exactly frame_size bytes: AddressSanitizer catches a promise
    // beyond what is there.
    g_seen.push_back({std::this_thread::get_id(), f->frame_info, f->frame_data,
                      frame_bytes_ok(static_cast<const uint8_t *>(f->frame_data),
                                     f->frame_info.frame_idx, f->frame_info.frame_size)});
}

struct Started : CapDev {
    explicit Started(bool with_cb, uint32_t cache = 10)
    {
        g_seen.clear();
        vezor_cap_cfg_t cfg = {};
        cfg.cache_frames_cnt = cache;
        cfg.on_frame_ready = with_cb ? on_frame : nullptr;
        vezor_cap_config_set(&d, &cfg);
        vezor_cap_start(&d);
    }
    void feed(int n, uint32_t size, uint16_t first = 0)
    {
        vzt::cap_push_frames(n, size, first, 10, 25);
        vzt::cap_wait_idle();
    }
};

TEST(CapFrames, BatchLandsBackToBackCallbacksOnCallerThreadOncePerFrame)
{
    const uint32_t F = 1000;
    Started c(true);
    std::vector<uint8_t> buf(3 * F);
    EXPECT_EQ(vezor_cap_get_frame(&c.d, buf.data(), F, nullptr), 0); // nothing ready, no wait

    c.feed(5, F);
    vezor_frame_t fr;
    std::memset(static_cast<void *>(&fr), 0xAB, sizeof fr);
    ASSERT_EQ(vezor_cap_get_frames(&c.d, 3, buf.data(), (uint32_t)buf.size(), &fr), 3);
    for (uint16_t k = 0; k < 3; k++)
        EXPECT_TRUE(frame_bytes_ok(buf.data() + k * F, k, F)) << k;
    EXPECT_EQ(fr.frame_data, nullptr);
    EXPECT_EQ(fr.frame_info.frame_idx, 0);
    EXPECT_EQ(fr.frame_info.frame_size, F);
    EXPECT_EQ(fr.frame_info.width, 10u);
    EXPECT_EQ(fr.frame_info.height, 25u);

    // Frames 4 and 5 were drained to the callback through scratch memory.
    ASSERT_EQ(g_seen.size(), 5u);
    for (size_t k = 0; k < 5; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(g_seen[k].thread, std::this_thread::get_id());
        EXPECT_EQ(g_seen[k].info.frame_idx, k);
        EXPECT_EQ(g_seen[k].info.frame_size, F);
        EXPECT_TRUE(g_seen[k].bytes_ok);
        if (k < 3) {
            EXPECT_EQ(g_seen[k].data, buf.data() + k * F);
        }
    }
    EXPECT_EQ(vezor_cap_get_frame(&c.d, buf.data(), F, nullptr), 0); // drained

    // Without the drain, one frame is taken and the rest stay ready.
    c.feed(2, F, 7);
    g_seen.clear();
    ASSERT_EQ(vezor_cap_get_frame(&c.d, buf.data(), F, &fr), 1);
    EXPECT_EQ(fr.frame_info.frame_idx, 7);
    ASSERT_EQ(vezor_cap_get_frame(&c.d, buf.data(), F, &fr), 1);
    EXPECT_EQ(fr.frame_info.frame_idx, 8);
    EXPECT_EQ(g_seen.size(), 2u);
}

TEST(CapFrames, RawProcMarkerDropsAFrameOrRefetchesTheBatch)
{
    const uint32_t F = 800;
    {
        // Per frame, in a batch of two: the first frame is given up and the
        // next takes its place.
        Started c(false);
        c.drv().raw_proc_results = {0xDCBA};
        c.feed(3, F);
        std::vector<uint8_t> buf(2 * F);
        ASSERT_EQ(vezor_cap_get_frames(&c.d, 2, buf.data(), (uint32_t)buf.size(), nullptr), 2);
        EXPECT_TRUE(frame_bytes_ok(buf.data(), 1, F));
        EXPECT_TRUE(frame_bytes_ok(buf.data() + F, 2, F));
        using P = std::pair<uint32_t, uint32_t>;
        EXPECT_EQ(c.drv().raw_proc_seen, (std::vector<P>{{1, F}, {1, F}, {1, F}, {2, 2 * F}}));
    }
    {
        // On the delivered batch: fetched again into the buffer's start.
        Started c(false);
        c.drv().raw_proc_results = {0xDCBA};
        c.feed(2, F);
        std::vector<uint8_t> buf(F);
        vezor_frame_t fr;
        ASSERT_EQ(vezor_cap_get_frame(&c.d, buf.data(), F, &fr), 1);
        EXPECT_EQ(fr.frame_info.frame_idx, 1);
        EXPECT_TRUE(frame_bytes_ok(buf.data(), 1, F));
        EXPECT_EQ(c.drv().raw_proc_seen.size(), 2u);
    }
}

// Buffers smaller than the batch, or none: nothing is read or written out of
// bounds (buffers are exact-size heap blocks), and the counts and sizes
// reported are the bytes really there.
TEST(CapFrames, SmallOrMissingBuffersReportTrueCountsAndSizes)
{
    const uint32_t F = 1000;
    struct Row {
        int line;
        const char *label;
        uint32_t frame;   // frame size
        uint32_t buf;     // caller's buffer (0: none)
        uint32_t cnt;     // frames asked for (3 are ready)
        bool cb;          // frame-ready callback set
        int result;
        uint32_t info_size; // frame size the caller's record reports
        size_t n_cb;
        bool warn;
    } rows[] = {
        {__LINE__, "room for one and a half", F, F + F / 2, 3, false, 1, F, 0, false},
        {__LINE__, "room for one and a half, callback", F, F + F / 2, 3, true, 1, F, 3, false},
        {__LINE__, "less than one frame", F, 600, 1, true, 1, 600, 3, true},
        {__LINE__, "less than one frame of a batch", F, 600, 3, false, 1, 600, 0, true},
        {__LINE__, "no buffer, callback", F, 0, 2, true, 2, F, 3, false},
        {__LINE__, "no buffer, frame above the scratch size", 5u << 20, 0, 1, true, 1, 5u << 20, 3, false},
        {__LINE__, "no buffer, no callback", F, 0, 2, false, 2, F, 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        Started c(r.cb);
        c.feed(3, r.frame);
        std::unique_ptr<uint8_t[]> buf(r.buf ? new uint8_t[r.buf] : nullptr);
        vezor_frame_t fr;
        std::string log;
        int got;
        {
            vzt::LogCapture cap(LOG_LEVEL_WARN);
            got = vezor_cap_get_frames(&c.d, r.cnt, buf.get(), r.buf, &fr);
            log = cap.text();
        }
        EXPECT_EQ(got, r.result);
        EXPECT_EQ(fr.frame_info.frame_size, r.info_size);
        EXPECT_EQ(g_seen.size(), r.n_cb);
        for (const Seen &s : g_seen)
            EXPECT_TRUE(s.bytes_ok) << s.info.frame_idx;
        if (r.buf) {
            EXPECT_TRUE(frame_bytes_ok(buf.get(), 0, std::min(r.buf, r.frame)));
        }
        std::string warn = "Buffer size " + std::to_string(r.buf) +
                           " too small to keep frame (size=" + std::to_string(r.frame) + ")";
        EXPECT_EQ(log.find(warn) != std::string::npos, r.warn) << log;
        if (r.buf) {
            // need_data learnt the room of the buffer.
            ASSERT_FALSE(c.drv().need_data_seen.empty());
            EXPECT_EQ(c.drv().need_data_seen[0].second, r.buf);
        }
    }
}

TEST(CapFrames, SnapshotStartsAndStopsAroundOneFrame)
{
    const uint32_t F = 500;
    CapDev c;
    vzt::cap_push_frames(1, F, 4, 10, 25); // delivered once capture starts
    std::vector<uint8_t> buf(F);
    vezor_frame_t fr;
    EXPECT_TRUE(vezor_cap_snapshot(&c.d, buf.data(), F, &fr));
    EXPECT_EQ(fr.frame_info.frame_idx, 4);
    EXPECT_TRUE(frame_bytes_ok(buf.data(), 4, F));
    EXPECT_FALSE(vezor_cap_is_ongoing(&c.d));
    EXPECT_EQ(c.cam().n_cap_start, 1);
}

} // namespace
