// The device's undistortion map under a ROI change in one thread and lens
// calls in another, for both drivers that rebuild it (IMX570 and EPC, on
// the scripted transport through the real core and registry): every call
// either undistorts with a whole map (the image it gives alone) or refuses
// and leaves the caller's image as it was; the sanitizers see neither a
// freed map being read nor a race.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "epc_dev_fixture.h"
#include "vzt_fake_ll.h"
#include "vzt_lib_fixture.h"

namespace {

constexpr uint16_t k_untouched = 0xBEEF;
// Enough of each side that the two overlap many times over.
constexpr int k_rounds = 150;

bool set_roi(vezor_dev_t *dev, uint16_t w, uint16_t h, uint8_t binning)
{
    vezor_param_item_t it;
    std::memset(static_cast<void *>(&it), 0, sizeof it);
    it.param_id = PARAM_ROI;
    it.param_val_len = sizeof(vezor_param_roi_t);
    it.param_val.roi = vezor_param_roi_t{0, (uint16_t)(h - 1), 0, (uint16_t)(w - 1), binning, 0};
    return vezor_param_batch_set(dev, &it, 1);
}

// Binning 0 (the full w x h image, the size the lens calls use) and binning
// 1 alternate in one thread while another undistorts w x h gray images.
// Returns the calls that undistorted.
int race(vezor_dev_t *dev, uint16_t w, uint16_t h)
{
    const size_t n = (size_t)w * h;
    std::vector<uint16_t> src(n), want(n, k_untouched);
    for (size_t i = 0; i < n; i++)
        src[i] = (uint16_t)(100 + (i * 7919) % 3000);
    vezor_frame_info_t info;
    std::memset(&info, 0, sizeof info);
    info.width = w;
    info.height = h;
    EXPECT_TRUE(set_roi(dev, w, h, 0));
    EXPECT_TRUE(vezor_lens_calib_apply_gray_u16(dev, want.data(), (int)n, src.data(), (int)n,
                                                &info, nullptr));
    EXPECT_NE(want, src) << "the lens moves pixels";

    std::atomic<int> calls{0}, changes{0}, bad{0}, done{0};
    std::thread writer([&] {
        for (int i = 0; i < k_rounds || calls.load() < k_rounds; i++) {
            if (!set_roi(dev, w, h, (uint8_t)(i & 1)))
                bad++;
            changes++;
        }
        set_roi(dev, w, h, 0);
        done = 1;
    });
    std::vector<uint16_t> dst(n);
    while (!done.load() || changes.load() < k_rounds) {
        std::fill(dst.begin(), dst.end(), k_untouched);
        const bool ok = vezor_lens_calib_apply_gray_u16(dev, dst.data(), (int)n, src.data(),
                                                        (int)n, &info, nullptr);
        if (ok ? dst != want : dst != std::vector<uint16_t>(n, k_untouched))
            bad++;
        calls++;
    }
    writer.join();
    EXPECT_EQ(bad.load(), 0);
    return calls.load();
}

class ImxLensMapMt : public vzt::LibTest {
protected:
    ImxLensMapMt() : LibTest(LOG_LEVEL_WARN, "prefix/") {}
    void SetUp() override
    {
        LibTest::SetUp();
        ll_.cam().product = "A-Q570V4-B";
        d_.if_info.type = DEV_IF_USB;
        d_.init_flag = 1;
        dev_ = &d_;
    }
    vzt::FakeLL ll_;
    vezor_dev_t d_ = {};
};

TEST_F(ImxLensMapMt, RoiChangesWhileLensCallsUndistort)
{
    ASSERT_EQ(vezor_dev_open(&d_), &d_);
    EXPECT_GE(race(&d_, 640, 480), k_rounds);
}

using EpcLensMapMt = vzt::EpcDrv;

TEST_F(EpcLensMapMt, RoiChangesWhileLensCallsUndistort)
{
    ASSERT_TRUE(open());
    EXPECT_GE(race(&d_, 320, 240), k_rounds);
}

} // namespace
