// Decoded-image getters without frame information of their own, on one
// thread, while another thread's capture delivers frames: the getters read
// the last delivered frame's information as the capture writes it. The
// sanitizers see no race; every frame reaches the capture.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vzt_cap_fixture.h"
#include "vzt_sync.h"

namespace {

TEST(FrameGetMt, GettersOfTheCurrentFrameWhileFramesArrive)
{
    const uint32_t F = 4000;
    const int batches = 40;
    vzt::CapDev c;
    ASSERT_TRUE(c.open);
    ASSERT_TRUE(c.configure(10));
    ASSERT_TRUE(vezor_cap_start(&c.d));
    std::atomic<bool> started{false}, done{false};
    std::atomic<int> calls{0};
    std::thread getter([&] {
        std::vector<uint16_t> out(2000);
        std::vector<float> outf(2000);
        const std::vector<uint8_t> raw(F);
        vzt::spin_until([&] { return started.load(); }, "the first frame");
        while (!done.load()) {
            vezor_frame_get_dist_u16(&c.d, out.data(), (int)out.size(), raw.data(), (int)F,
                                     nullptr);
            vezor_frame_get_gray_f32(&c.d, outf.data(), (int)outf.size(), raw.data(), (int)F,
                                     nullptr);
            calls++;
        }
    });
    std::vector<uint8_t> buf(F);
    int got = 0;
    for (int b = 0; b < batches; b++) {
        // Two frame sizes by turns: each check must see one frame's size.
        vzt::cap_push_frames(1, F, (uint16_t)b, b & 1 ? 40 : 50, b & 1 ? 50 : 20);
        vzt::cap_wait_idle();
        started = true;
        got += vezor_cap_get_frames(&c.d, 1, buf.data(), F, nullptr);
    }
    // The getter has run at least once beside the deliveries.
    EXPECT_TRUE(vzt::spin_until([&] { return calls.load() != 0; }, "a call of the getter"));
    done = true;
    getter.join();
    EXPECT_EQ(got, batches);
    ASSERT_TRUE(vezor_cap_stop(&c.d));
}

} // namespace
