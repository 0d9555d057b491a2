// Lens calls on one thread while another takes frames of changing sizes or
// switches the lens calibration: the lens parameters always follow one
// frame's width and height, and no switch is read while it is written
// (TSan sees a plain read racing a write).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "vzt_cap_fixture.h"

namespace {

using vzt::CapDev;

TEST(LensRace, ParametersFollowOneFrameAndSwitchesChangeUnderPointClouds)
{
    CapDev c;
    ASSERT_TRUE(c.open);
    c.drv().lens_ok = true;
    c.drv().lens = {};
    c.drv().lens.fx = c.drv().lens.fy = 100.0;
    ASSERT_TRUE(c.configure(10));
    ASSERT_TRUE(vezor_cap_start(&c.d));
    const std::set<std::pair<uint32_t, uint32_t>> sizes = {{10, 25}, {40, 5}, {320, 240}};
    const size_t asked_at_open = c.drv().lens_sizes.size();

    std::atomic<bool> done{false};
    std::thread frames([&] {
        std::vector<uint8_t> buf(1000);
        for (uint16_t i = 0; i < 200; i++) {
            const bool wide = i % 2;
            vzt::cap_push_frames(1, 1000, i, wide ? 40 : 10, wide ? 5 : 25);
            EXPECT_EQ(vezor_cap_get_frames(&c.d, 1, buf.data(), 1000, nullptr), 1);
        }
        done = true;
    });
    std::thread switches([&] {
        for (uint8_t i = 0; !done; i++) {
            const vezor_lens_calib_cfg_t cfg = {(uint8_t)(i & 1), (uint8_t)(i >> 1 & 1),
                                                (uint8_t)(i >> 2 & 1)};
            vezor_lens_calib_config_set(&c.d, &cfg);
        }
    });
    std::vector<float> dist(40 * 25, 1.0f), pcl(3 * 40 * 25);
    vezor_len_param_t own = {};
    own.cx = 5;
    own.cy = 5;
    own.fx = own.fy = 50;
    int rounds = 0;
    while (!done || rounds < 10) {
        vezor_len_param_t lens;
        EXPECT_TRUE(vezor_lens_param_get(&c.d, &lens, 0));
        EXPECT_EQ(vezor_frame_get_pcl(&c.d, pcl.data(), (int)pcl.size(), dist.data(),
                                      (int)dist.size(), 10, 25, &own),
                  250);
        rounds++;
    }
    frames.join();
    switches.join();
    const auto &asked = c.drv().lens_sizes;
    ASSERT_GT(asked.size(), asked_at_open);
    for (size_t i = asked_at_open; i < asked.size(); i++)
        EXPECT_EQ(sizes.count(asked[i]), 1u) << asked[i].first << "x" << asked[i].second;
}

} // namespace
