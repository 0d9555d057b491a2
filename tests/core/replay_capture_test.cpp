// End to end without a camera: a recording opened as "file://...", captured
// through the public capture calls, gives back every recorded frame
// byte-exact, then the end of the file; sync mode and rewinding replays.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/vz_util.h"
#include "vzt_lib_fixture.h"
#include "vzt_sync.h"

namespace {

class ReplayCapture : public vzt::LibTest {
protected:
    // Records n frames at 'fps' and opens the recording by its URI.
    void open(uint32_t n, uint32_t fps, uint8_t rewind = 0)
    {
        rec_ = vzt::replay_basic(n, kSize, fps);
        open_replay(rec_);
        if (HasFatalFailure())
            return;
        vezor_cap_cfg_t cfg = vzt::cap_cfg(8);
        cfg.en_fdev_rewind = rewind;
        ASSERT_TRUE(vezor_cap_config_set(dev_, &cfg));
    }
    // A request for one frame, asked again while it ends by its own
    // time-out: that bound follows the recorded rate (2.1 s at 200 frames/s),
    // not the machine, and a loaded one may take longer to read a frame.
    int get_one(uint8_t *buf, uint32_t size, vezor_frame_t *f)
    {
        const auto end = std::chrono::steady_clock::now() + vzt::k_hang;
        int rc;
        do {
            std::memset(f, 0, sizeof *f);
            rc = vezor_cap_get_frames(dev_, 1, buf, size, f);
        } while (rc == 0 && std::chrono::steady_clock::now() < end);
        return rc;
    }
    // One frame: its id from the frame information, checked byte-exact
    // against the recording.
    int next_frame()
    {
        std::vector<uint8_t> buf(4096, 0xEE);
        vezor_frame_t f;
        int rc = get_one(buf.data(), (uint32_t)buf.size(), &f);
        if (rc != 1)
            return rc < 0 ? rc : -100;
        EXPECT_EQ(f.frame_info.frame_size, kSize);
        EXPECT_EQ(f.frame_info.frame_format, 2);
        uint32_t id = f.frame_info.frame_idx;
        EXPECT_GE(id, 1u);
        EXPECT_LE(id, rec_.frames.size());
        if (id >= 1 && id <= rec_.frames.size()) {
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + kSize), rec_.frames[id - 1])
                << "frame " << id;
        }
        return (int)id;
    }
    static constexpr uint32_t kSize = 256;
    vzt::ReplayRec rec_;
};

TEST_F(ReplayCapture, EveryFrameBackThenEndOfFile)
{
    open(6, 100);
    ASSERT_TRUE(vezor_cap_start(dev_));
    for (int i = 1; i <= 6; i++)
        ASSERT_EQ(next_frame(), i);
    // The end wakes the waiting caller with its own code (a caller left to
    // its time-out would get that code instead).
    EXPECT_EQ(next_frame(), VEZOR_ERR_CAP_EOF);
    EXPECT_TRUE(vezor_cap_stop(dev_));
}

TEST_F(ReplayCapture, SyncModeGivesEveryFrameInOrder)
{
    open(5, 10);
    vezor_param_item_t it;
    std::memset(&it, 0, sizeof it);
    it.param_id = PARAM_FRAME_RATE;
    it.param_val_len = 4;
    ASSERT_TRUE(vezor_param_batch_set(dev_, &it, 1)); // rate 0: one frame per request
    ASSERT_TRUE(vezor_cap_start(dev_));
    for (int i = 1; i <= 5; i++)
        ASSERT_EQ(next_frame(), i);
    EXPECT_EQ(next_frame(), VEZOR_ERR_CAP_EOF);
}

TEST_F(ReplayCapture, ASlowCallerGetsEveryFrameBeforeTheEnd)
{
    // A caller slower than the recorded rate: a camera would drop frames,
    // a recording must not. Its requests keep only the newest ready frame,
    // so the replay may run no faster than the caller.
    struct Row {
        int line;
        const char *label;
        uint32_t fps; // 0: sync mode
    } rows[] = {
        {__LINE__, "paced at 200 per second", 200},
        {__LINE__, "sync mode", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        open(5, 200);
        if (r.fps == 0) {
            vezor_param_item_t it;
            std::memset(&it, 0, sizeof it);
            it.param_id = PARAM_FRAME_RATE;
            it.param_val_len = 4;
            ASSERT_TRUE(vezor_param_batch_set(dev_, &it, 1));
        }
        ASSERT_TRUE(vezor_cap_start(dev_));
        std::vector<int> ids;
        for (int i = 0; i < 6; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            ids.push_back(next_frame());
        }
        EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, VEZOR_ERR_CAP_EOF}));
        EXPECT_TRUE(vezor_cap_stop(dev_));
        vezor_dev_close(dev_);
        dev_ = nullptr;
    }
}

TEST_F(ReplayCapture, PollingWithoutWaitingReachesEveryFrame)
{
    // A caller that never waits: each empty poll asks the replay for the
    // next frame, which a later poll takes.
    open(3, 200);
    ASSERT_TRUE(vezor_cap_start(dev_));
    std::vector<int> ids;
    std::vector<uint8_t> buf(4096);
    auto end = std::chrono::steady_clock::now() + vzt::k_hang;
    while (ids.size() < 3 && std::chrono::steady_clock::now() < end) {
        vezor_frame_t f;
        int rc = vezor_cap_get_frame(dev_, buf.data(), (uint32_t)buf.size(), &f);
        ASSERT_GE(rc, 0);
        if (rc == 1)
            ids.push_back((int)f.frame_info.frame_idx);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
}

TEST_F(ReplayCapture, RewindReplaysFromTheStart)
{
    open(3, 200, 1);
    ASSERT_TRUE(vezor_cap_start(dev_));
    std::vector<int> ids;
    for (int i = 0; i < 7; i++)
        ids.push_back(next_frame());
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 1, 2, 3, 1}));
    // A new capture starts at the first frame again.
    ASSERT_TRUE(vezor_cap_stop(dev_));
    ASSERT_TRUE(vezor_cap_start(dev_));
    EXPECT_EQ(next_frame(), 1);
}

TEST_F(ReplayCapture, ARecordedReplayReplaysTheSame)
{
    // Capture a replay while recording it: the library's own recording
    // must open as a device with the same identity and give the same frames.
    open(4, 200);
    std::string again = dir_.file("again.oni");
    vezor_cap_cfg_t cfg = vzt::cap_cfg(8, &again);
    ASSERT_TRUE(vezor_cap_config_set(dev_, &cfg));
    ASSERT_TRUE(vezor_cap_start(dev_));
    for (int i = 1; i <= 4; i++)
        ASSERT_EQ(next_frame(), i);
    ASSERT_TRUE(vezor_cap_stop(dev_));
    vezor_dev_close(dev_);
    dev_ = nullptr;

    dev_ = vezor_dev_open_by_uri(("file://" + again).c_str());
    ASSERT_NE(dev_, nullptr);
    EXPECT_STREQ(dev_->product, "VZ-K0-REPLAY");
    vezor_param_item_t it;
    std::memset(&it, 0, sizeof it);
    it.param_id = PARAM_MOD_FREQ;
    ASSERT_TRUE(vezor_param_batch_get(dev_, &it, 1));
    EXPECT_EQ(vz_rd_u32le(&it.param_val), 12000000u);
    cfg = vzt::cap_cfg(8);
    ASSERT_TRUE(vezor_cap_config_set(dev_, &cfg));
    ASSERT_TRUE(vezor_cap_start(dev_));
    for (int i = 1; i <= 4; i++)
        ASSERT_EQ(next_frame(), i);
    EXPECT_EQ(next_frame(), VEZOR_ERR_CAP_EOF);
}

// The replay sends a frame as one chunk of the stream, whose chunks carry
// at most 10485759 bytes: a recorded frame larger than that can never be
// assembled. It is passed over with a warning, and the frames after it and
// the end of the recording still come; one of exactly 10485759 bytes comes
// whole.
TEST_F(ReplayCapture, AFrameTooLargeForOneChunkIsPassedOver)
{
    constexpr uint32_t kChunkMax = 10485759;
    rec_ = vzt::replay_basic(5, kSize, 200);
    rec_.frames[1] = vzt::replay_frame(2, kChunkMax + 1);
    rec_.frames[3] = vzt::replay_frame(4, kChunkMax);
    open_replay(rec_);
    ASSERT_FALSE(HasFatalFailure());
    vezor_cap_cfg_t cfg = vzt::cap_cfg(8);
    ASSERT_TRUE(vezor_cap_config_set(dev_, &cfg));
    ASSERT_TRUE(vezor_cap_start(dev_));
    std::vector<uint8_t> buf(kChunkMax);
    std::vector<int> ids;
    for (int i = 0; i < 4; i++) {
        vezor_frame_t f;
        const int rc = get_one(buf.data(), (uint32_t)buf.size(), &f);
        if (rc != 1) {
            ids.push_back(rc < 0 ? rc : -100);
            continue;
        }
        const uint32_t id = f.frame_info.frame_idx;
        ids.push_back((int)id);
        ASSERT_TRUE(id >= 1 && id <= rec_.frames.size());
        const std::vector<uint8_t> &want = rec_.frames[id - 1];
        EXPECT_EQ(f.frame_info.frame_size, want.size()) << "frame " << id;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << "frame " << id;
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 3, 4, 5}));
    EXPECT_EQ(next_frame(), VEZOR_ERR_CAP_EOF);
    EXPECT_NE(log_text().find("[WRN][fetch_frame]frame # 2 of 10485760 bytes"), std::string::npos);
}

} // namespace
