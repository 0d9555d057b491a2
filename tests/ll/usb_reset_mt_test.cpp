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
    // One frame a second said, none sent: the waiter's time-out is seconds away.
    const uint32_t fps = 1;
    cam_->with([&](emucam::Camera &c) { c.set_param(PARAM_FRAME_RATE, &fps, 4); });
    ASSERT_TRUE(vezor_cap_start(&dev_));
    std::vector<uint8_t> buf(1 << 20);
    std::atomic<int> result{1000};
    std::atomic<bool> returned{false};
    Clock::time_point back;
    std::thread waiter([&] {
        result = vezor_cap_get_frames(&dev_, 1, buf.data(), (uint32_t)buf.size(), nullptr);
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
    const auto t0 = Clock::now();
    EXPECT_TRUE(vezor_dev_reset(&dev_, DEV_RST_USB));
    waiter.join();
    quit = true;
    reader.join();
    EXPECT_LT(std::chrono::duration<double>(back - t0).count(), 1.0)
        << "woken by the end of capture, not by its time-out";
    EXPECT_EQ(result.load(), VEZOR_ERR_CAP_UNKNOWN);
    EXPECT_FALSE(vezor_cap_is_ongoing(&dev_));
    // The camera is usable again after the reopen.
    vezor_param_item_t it = {};
    it.param_id = PARAM_FRAME_RATE;
    EXPECT_TRUE(vezor_param_batch_get(&dev_, &it, 1));
}

} // namespace
