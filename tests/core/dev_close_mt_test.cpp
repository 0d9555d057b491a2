// Closing a device while another thread is inside a call on it.
#include <gtest/gtest.h>

#include <thread>

#include "core/vz_dev_priv.h"
#include "log_capture.h"
#include "vezor.h"
#include "vzt_cap_fixture.h"

namespace {

// A device on the scripted transport and driver whose close waits up to
// 'steps' x 'step_ms' for a call still inside it.
struct GatedDev : vzt::CapDev {
    GatedDev(uint32_t steps, uint32_t step_ms) { vz_dev_set_close_wait_for_test(steps, step_ms); }
    ~GatedDev() { vz_dev_set_close_wait_for_test(200, 100); }
};

TEST(DevClose, NeverFreesWhatARunningCallUsesAndALaterCloseFinishes)
{
    GatedDev g(3, 5);
    ASSERT_TRUE(g.open);
    vzt::FakeLL &ll = g.ll;
    vezor_dev_t &d = g.d;

    ll.cam().gate = true; // the next parameter get blocks inside the transport
    bool got = false;
    std::thread caller([&] {
        vezor_param_item_t it = {};
        it.param_id = PARAM_TEMP;
        got = vezor_param_batch_get(&d, &it, 1);
    });
    ll.wait_in_gate();

    std::string log;
    {
        vzt::LogCapture cap(LOG_LEVEL_WARN);
        vezor_dev_close(&d);
        log = cap.text();
    }
    EXPECT_NE(log.find("api wait timeout"), std::string::npos) << log;
    EXPECT_NE(d.handler, nullptr); // kept: the call still uses it
    EXPECT_EQ(ll.cam().n_close, 0);
    // New calls are turned away meanwhile.
    vezor_param_item_t it = {};
    EXPECT_FALSE(vezor_param_batch_get(&d, &it, 1));

    ll.release_gate();
    caller.join();
    EXPECT_TRUE(got);

    vezor_dev_close(&d);
    EXPECT_EQ(d.handler, nullptr);
    EXPECT_EQ(ll.cam().n_close, 1);
    EXPECT_EQ(g.drv().calls.back(), "uninit");
}

TEST(DevClose, WaitsForACallThatLeavesWithinTheBound)
{
    GatedDev g(400, 5);
    ASSERT_TRUE(g.open);
    vzt::FakeLL &ll = g.ll;
    vezor_dev_t &d = g.d;
    ll.cam().gate = true;
    std::thread caller([&] {
        vezor_param_item_t it = {};
        vezor_param_batch_get(&d, &it, 1);
    });
    ll.wait_in_gate();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ll.release_gate();
    });
    vezor_dev_close(&d); // returns once the call has left, then frees
    EXPECT_EQ(d.handler, nullptr);
    EXPECT_EQ(ll.cam().n_close, 1);
    caller.join();
    releaser.join();
}

} // namespace
