// A USB reset while other calls run: a parameter read on another thread and
// a caller waiting for frames. Nothing may be freed under the running call,
// and the capture ends with an error that wakes the waiter at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "emucam_fixture.h"
#include "vezor.h"

namespace {

using Clock = std::chrono::steady_clock;

using UsbReset = vzt::UsbDevTest;

TEST_F(UsbReset, ResetUnderRunningCallsEndsCaptureAndWakesTheWaiter)
{
    vezor_cap_cfg_t cfg = {};
    cfg.cache_frames_cnt = 4;
    ASSERT_TRUE(vezor_cap_config_set(&dev_, &cfg));
    // One frame a second said, none sent: a request for 100 frames times out
    // only after (1000 ms + 100 ms) x 100 + 2 s, a bound only a hang reaches.
    // Ended by the reset, it returns the capture's error; by its time-out,
    // the 0 frames it got.
    const uint32_t fps = 1, want = 100;
    const double own_timeout_s = (1.0 + 0.1) * want + 2.0;
    cam_->with([&](emucam::Camera &c) { c.set_param(PARAM_FRAME_RATE, &fps, 4); });
    ASSERT_TRUE(vezor_cap_start(&dev_));
    std::vector<uint8_t> buf(1 << 20);
    std::atomic<int> result{1000};
    std::atomic<bool> returned{false};
    Clock::time_point asked, back;
    std::thread waiter([&] {
        asked = Clock::now();
        result = vezor_cap_get_frames(&dev_, want, buf.data(), (uint32_t)buf.size(), nullptr);
        back = Clock::now();
        returned = true;
    });
    std::atomic<bool> quit{false};
    std::thread reader([&] {
        while (!quit.load()) {
            vezor_param_item_t it = {};
            it.param_id = PARAM_FRAME_RATE;
            vezor_param_batch_get(&dev_, &it, 1); // fails while the camera is away
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(vezor_dev_reset(&dev_, DEV_RST_USB));
    waiter.join();
    quit = true;
    reader.join();
    EXPECT_EQ(result.load(), VEZOR_ERR_CAP_UNKNOWN) << "woken by the end of capture";
    EXPECT_LT(std::chrono::duration<double>(back - asked).count(), own_timeout_s)
        << "not by its own time-out";
    EXPECT_FALSE(vezor_cap_is_ongoing(&dev_));
    // The camera is usable again after the reopen.
    vezor_param_item_t it = {};
    it.param_id = PARAM_FRAME_RATE;
    EXPECT_TRUE(vezor_param_batch_get(&dev_, &it, 1));
}

} // namespace
