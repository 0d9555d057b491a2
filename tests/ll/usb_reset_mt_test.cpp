// A USB reset while other calls run: a parameter read on another thread and
// a caller waiting for frames. Nothing may be freed under the running call,
// and the capture ends with an error that wakes the waiter at once. A camera
// that comes back from the reset at a new address is found there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "emucam_fixture.h"
#include "vezor.h"
#include "vzt_sync.h"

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
    std::atomic<bool> calling{false};
    std::thread waiter([&] {
        calling = true;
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
    // The waiter is in its call (a reset before it would end capture first):
    // the pause covers only the few steps from the flag into the wait.
    ASSERT_TRUE(vzt::spin_until([&] { return calling.load(); }, "the waiter's call"));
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

// The camera drops off the bus at the reset command; the test takes it off
// the testbed and adds it again on the same bus and port at the next
// address, as a real camera re-enumerates. The reset finds it there, and
// the record keeps the new address for its URI and a later open.
TEST_F(UsbReset, ResetFindsTheCameraBackAtANewAddress)
{
    const emucam::DeviceSpec old_spec = cam_->spec();
    emucam::DeviceSpec back = old_spec;
    back.addr = (uint8_t)(old_spec.addr + 5);
    cam_->drop_on_reset(true);
    std::atomic<int> reset{-1};
    std::thread resetter([&] { reset = vezor_dev_reset(&dev_, DEV_RST_USB) ? 1 : 0; });
    const auto t0 = Clock::now();
    while (!cam_->gone() && reset.load() < 0 && Clock::now() - t0 < std::chrono::seconds(120))
        std::this_thread::yield();
    ASSERT_TRUE(cam_->gone()) << "the reset command reached the camera";
    tb_->remove(*cam_);
    cam_ = &add_camera(back);
    cam([](emucam::Camera &c) {
        c.set_param(PARAM_INFO_VENDOR, "Emucam", 6);
        c.set_param(PARAM_INFO_PRODUCT, "EMU-T1-A", 8);
    });
    resetter.join();
    EXPECT_EQ(reset.load(), 1);

    vezor_param_item_t it = {};
    it.param_id = PARAM_INFO_PRODUCT;
    ASSERT_TRUE(vezor_param_batch_get(&dev_, &it, 1)) << "talks to the camera where it is now";
    EXPECT_EQ(std::string(it.param_val.info_product, 8), "EMU-T1-A");
    EXPECT_EQ(dev_.if_info.info.usb.usb_dev_addr, back.addr);
    char uri[64];
    ASSERT_NE(vezor_dev_get_uri(&dev_, uri, sizeof uri), nullptr);
    char want[64];
    snprintf(want, sizeof want, "usb://%03u:%03u:%03u", back.bus, back.port, back.addr);
    EXPECT_STREQ(uri, want);
    // The record names the camera at its new place for the next open.
    vezor_dev_close(&dev_);
    ASSERT_EQ(vezor_dev_open(&dev_), &dev_);
    EXPECT_TRUE(vezor_param_batch_get(&dev_, &it, 1));
}

} // namespace
