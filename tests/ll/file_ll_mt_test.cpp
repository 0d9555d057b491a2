// Replay-file transport: the reader thread. Frames come back byte-exact
// behind stream headers the reassembler accepts, paced by the recorded
// rate or one per release in sync mode; end of file, repeat, rewind and seek.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/vz_util.h"
#include "core/vz_stream.h"
#include "ll/vz_file_ll.h"
#include "log_capture.h"
#include "oni_walk.h"
#include "replay_rec.h"
#include "vz_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
// Limits on waits for an event: only a hang reaches them.
constexpr int kHangMs = 60000;

struct Event {
    int evt;
    std::vector<uint8_t> data;
    Clock::time_point at;
};

// Collects the capture events of the reader thread.
struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> ev;

    static void cb(vezor_ll_dev_t *, int evt, void *data, uint32_t len, void *arg)
    {
        Sink *s = static_cast<Sink *>(arg);
        const uint8_t *b = static_cast<const uint8_t *>(data);
        std::lock_guard<std::mutex> lk(s->mu);
        s->ev.push_back({evt, std::vector<uint8_t>(b, b + len), Clock::now()});
        s->cv.notify_all();
    }
    // Frames (header and data events in pairs) seen so far.
    size_t frames()
    {
        std::lock_guard<std::mutex> lk(mu);
        size_t n = 0;
        for (const Event &e : ev)
            n += e.evt == 0 && e.data.size() != VZ_STREAM_HDR_SIZE;
        return n;
    }
    bool wait(std::function<bool()> done, int ms)
    {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            lk.unlock();
            bool d = done();
            lk.lock();
            return d;
        });
    }
    bool has_eof()
    {
        std::lock_guard<std::mutex> lk(mu);
        for (const Event &e : ev)
            if (e.evt == VEZOR_ERR_CAP_EOF)
                return true;
        return false;
    }
    // Frame ids of the delivered frames, from their headers.
    std::vector<uint32_t> ids()
    {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<uint32_t> v;
        for (const Event &e : ev)
            if (e.evt == 0 && e.data.size() == VZ_STREAM_HDR_SIZE)
                v.push_back(vz_rd_u16le(e.data.data() + 12));
        return v;
    }
};

struct ReplayDev {
    vezor_ll_dev_t ll;
    std::string name;
    Sink sink;
    explicit ReplayDev(const std::string &path) : name(path)
    {
        std::memset(&ll, 0, sizeof ll);
        ll.if_info.type = DEV_IF_FILE;
        ll.if_info.info.fil.fname = &name[0];
    }
    ~ReplayDev()
    {
        unpump();
        if (ll.priv)
            file_ll_ops.dev_close(&ll);
    }
    // A caller that asks for frames all the time: releases every millisecond.
    void pump()
    {
        pumping = true;
        pumper = std::thread([this] {
            while (pumping.load()) {
                file_ll_ops.cap_wait(&ll);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void unpump()
    {
        pumping = false;
        if (pumper.joinable())
            pumper.join();
    }
    std::atomic<bool> pumping{false};
    std::thread pumper;
    bool open() { return file_ll_ops.dev_open(&ll); }
    bool start(uint32_t arg = 0) { return file_ll_ops.cap_start(&ll, arg, Sink::cb, &sink); }
    void sync_mode()
    {
        vezor_ll_param_item_t it;
        std::memset(&it, 0, sizeof it);
        it.param_id = PARAM_FRAME_RATE;
        it.param_val_len = 4;
        ASSERT_TRUE(file_ll_ops.param_set(&ll, &it, 1));
    }
    // Releases frames in sync mode until 'n' more have come.
    bool release(size_t n)
    {
        size_t want = sink.frames() + n;
        auto end = Clock::now() + std::chrono::milliseconds(kHangMs);
        while (sink.frames() < want && Clock::now() < end) {
            file_ll_ops.cap_wait(&ll);
            sink.wait([&] { return sink.frames() >= want; }, 300);
        }
        return sink.frames() == want;
    }
};

TEST(FileLlThread, EveryFrameByteExactThenEndOfFile)
{
    vzt::TempDir dir;
    const uint32_t n = 5, size = 64;
    vzt::ReplayRec rec = vzt::replay_basic(n, size, 200);
    ASSERT_TRUE(vzt::write_replay(dir.file("r.oni"), rec));
    ReplayDev d(dir.file("r.oni"));
    ASSERT_TRUE(d.open());
    ASSERT_TRUE(d.start());
    d.pump();
    ASSERT_TRUE(d.sink.wait([&] { return d.sink.has_eof(); }, kHangMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // nothing after the end

    std::vector<Event> ev;
    {
        std::lock_guard<std::mutex> lk(d.sink.mu);
        ev = d.sink.ev;
    }
    ASSERT_EQ(ev.size(), 2 * n + 1);
    EXPECT_EQ(ev.back().evt, VEZOR_ERR_CAP_EOF);
    EXPECT_EQ(ev.back().data.size(), 0u);

    // The header of frame 1, field by field: 23:15:23.640064 UTC.
    const uint8_t *h = ev[0].data.data();
    EXPECT_EQ(vz_rd_u16le(h), 0x98FB);
    EXPECT_EQ(vz_rd_u16le(h + 2), 1);            // header counter = frame id
    EXPECT_EQ(vz_rd_u32le(h + 4), size);         // chunk length
    EXPECT_EQ(vz_rd_u32le(h + 8), size);         // frame size
    EXPECT_EQ(vz_rd_u16le(h + 12), 1);           // frame index
    EXPECT_EQ(vz_rd_u16le(h + 14), 2);           // format
    EXPECT_EQ(vz_rd_u16le(h + 16), 8);           // width
    EXPECT_EQ(vz_rd_u16le(h + 18), size / 16);   // height
    EXPECT_EQ(vz_rd_s16le(h + 20), 312);
    EXPECT_EQ(vz_rd_s16le(h + 22), -45);
    EXPECT_EQ(vz_rd_u32le(h + 24), 23u | 15u << 5 | 23u << 11 | (640064u / 64) << 17);
    EXPECT_EQ(h[32], 1);
    EXPECT_EQ(h[33], 0);

    // The reassembler takes the byte stream back into the recorded frames.
    vz_stream_cfg_t cfg = {16};
    std::unique_ptr<vz_stream_t, void (*)(vz_stream_t *)> st(vz_stream_create(&cfg),
                                                             vz_stream_destroy);
    vz_stream_t *s = st.get();
    for (size_t i = 0; i + 1 < ev.size(); i++) {
        EXPECT_EQ(ev[i].evt, 0);
        vz_stream_feed_input(s, ev[i].data.data(), (int)ev[i].data.size());
    }
    std::vector<uint8_t> out(n * size);
    vz_frame_desc_t desc;
    ASSERT_EQ(vz_stream_fetch_frames(s, out.data(), (uint32_t)out.size(), n, &desc, false), n);
    for (uint32_t i = 0; i < n; i++)
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + i * size, out.begin() + (i + 1) * size),
                  rec.frames[i])
            << "frame " << i;
}

TEST(FileLlThread, EmptyRecordedFrameSkippedNotTakenForTheEnd)
{
    vzt::TempDir dir;
    std::string path = dir.file("r.oni");
    ASSERT_TRUE(vzt::write_replay(path, vzt::replay_basic(3, 64, 200)));
    // Rebuild the file with frame 2 stored without payload, as older
    // writers did.
    vzt::OniFile f;
    std::string why;
    ASSERT_TRUE(vzt::oni_walk(vzt::read_file(path), &f, &why)) << why;
    std::string out = vzt::oni_file_header(f.ver_major, f.ver_minor, f.ver_maintenance,
                                           f.max_node_id);
    int data = 0;
    for (const vzt::OniRecord &r : f.records) {
        bool empty = r.type == ONI_REC_NEW_DATA && ++data == 2;
        out += vzt::oni_record(r.type, r.node_id, r.fields, empty ? "" : r.payload, r.undo);
    }
    FILE *fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(out.data(), 1, out.size(), fp);
    fclose(fp);

    vzt::LogCapture log;
    ReplayDev d(path);
    ASSERT_TRUE(d.open());
    ASSERT_TRUE(d.start());
    d.pump();
    ASSERT_TRUE(d.sink.wait([&] { return d.sink.has_eof(); }, kHangMs));
    EXPECT_EQ(d.sink.ids(), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(log.has("[WRN]")) << log.text();
}

TEST(FileLlThread, PacedByTheRecordedRate)
{
    vzt::TempDir dir;
    ASSERT_TRUE(vzt::write_replay(dir.file("r.oni"), vzt::replay_basic(6, 64, 20)));
    ReplayDev d(dir.file("r.oni"));
    ASSERT_TRUE(d.open());
    auto t0 = Clock::now();
    ASSERT_TRUE(d.start());
    // Without a request nothing comes, however long the recorded rate allows.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(d.sink.frames(), 0u);
    t0 = Clock::now();
    d.pump();
    ASSERT_TRUE(d.sink.wait([&] { return d.sink.frames() == 6; }, kHangMs));
    // Six frames at 20 per second: 300 ms; a loaded machine can only make
    // them later, so only the lower bound is checked.
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    EXPECT_GE(ms, 270.0);
}

TEST(FileLlThread, SyncModeReleasesOneFramePerWait)
{
    vzt::TempDir dir;
    ASSERT_TRUE(vzt::write_replay(dir.file("r.oni"), vzt::replay_basic(5, 64, 10)));
    ReplayDev d(dir.file("r.oni"));
    ASSERT_TRUE(d.open());
    d.sync_mode();
    ASSERT_TRUE(d.start());
    // Longer than one of the thread's 500 ms waits: still nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(d.sink.frames(), 0u);
    for (int i = 0; i < 3; i++) {
        file_ll_ops.cap_wait(&d.ll);
        ASSERT_TRUE(d.sink.wait([&] { return d.sink.frames() == (size_t)i + 1; }, kHangMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(d.sink.frames(), (size_t)i + 1);
    }
    EXPECT_EQ(d.sink.ids(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(FileLlThread, RepeatRewindResetAndSeek)
{
    vzt::TempDir dir;
    ASSERT_TRUE(vzt::write_replay(dir.file("r.oni"), vzt::replay_basic(5, 64, 10)));
    ReplayDev d(dir.file("r.oni"));
    ASSERT_TRUE(d.open());
    d.sync_mode();

    // Repeat: after the last frame the ids start again at 1, no end event.
    ASSERT_TRUE(d.start(1));
    ASSERT_TRUE(d.release(7));
    EXPECT_EQ(d.sink.ids(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 1, 2}));
    EXPECT_FALSE(d.sink.has_eof());

    // Each row: one frame in (its id 'before'), the step, then the next id.
    struct Row {
        int line;
        const char *label;
        uint32_t before;
        std::function<void()> step;
        uint32_t next_id;
    } rows[] = {
        {__LINE__, "capture start rewinds", 3, [&] { ASSERT_TRUE(d.start()); }, 1},
        {__LINE__, "reset rewinds", 2, [&] { ASSERT_TRUE(file_ll_ops.dev_reset(&d.ll, 0)); }, 1},
        {__LINE__, "seek from the start", 2,
         [&] { EXPECT_EQ(file_ll_ops.cap_seek(&d.ll, 2, VZ_SEEK_SET), 2); }, 3},
        {__LINE__, "seek back from the current frame", 4,
         [&] { EXPECT_EQ(file_ll_ops.cap_seek(&d.ll, -2, VZ_SEEK_CUR), 2); }, 3},
        {__LINE__, "seek from the end", 4,
         [&] { EXPECT_EQ(file_ll_ops.cap_seek(&d.ll, -4, VZ_SEEK_END), 1); }, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        ASSERT_TRUE(d.release(1));
        EXPECT_EQ(d.sink.ids().back(), r.before);
        r.step();
        ASSERT_TRUE(d.release(1));
        EXPECT_EQ(d.sink.ids().back(), r.next_id);
    }

    // Without repeat the end is reported once and nothing follows.
    ASSERT_TRUE(d.start(0));
    ASSERT_TRUE(d.release(5));
    file_ll_ops.cap_wait(&d.ll);
    ASSERT_TRUE(d.sink.wait([&] { return d.sink.has_eof(); }, kHangMs));
    file_ll_ops.cap_wait(&d.ll);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(d.sink.ids().back(), 5u);
}

TEST(FileLlThread, CloseWhileFramesFlow)
{
    vzt::TempDir dir;
    ASSERT_TRUE(vzt::write_replay(dir.file("r.oni"), vzt::replay_basic(4, 64, 500)));
    for (int round = 0; round < 5; round++) {
        ReplayDev d(dir.file("r.oni"));
        ASSERT_TRUE(d.open());
        ASSERT_TRUE(d.start(1));
        d.pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
        d.unpump();
        file_ll_ops.dev_close(&d.ll); // joins the thread: no callback after this
        EXPECT_EQ(d.ll.priv, nullptr);
        size_t n = d.sink.frames();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(d.sink.frames(), n);
        // Operations on the closed record fail cleanly.
        EXPECT_FALSE(file_ll_ops.cap_start(&d.ll, 0, Sink::cb, &d.sink));
    }
}

} // namespace
