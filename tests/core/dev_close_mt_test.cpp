// Closing a device while another thread is inside a call on it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/vz_dev_priv.h"
#include "log_capture.h"
#include "vezor.h"
#include "vzt_cap_fixture.h"
#include "vzt_sync.h"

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
    GatedDev g(12000, 5); // a bound that only a hang reaches
    ASSERT_TRUE(g.open);
    vzt::FakeLL &ll = g.ll;
    vezor_dev_t &d = g.d;
    ll.cam().gate = true;
    std::thread caller([&] {
        vezor_param_item_t it = {};
        vezor_param_batch_get(&d, &it, 1);
    });
    ll.wait_in_gate();
    vezor_dev_priv_t *p = vz_dev_priv(&d);
    std::thread releaser([&] {
        // The call leaves while the close waits for it.
        vzt::spin_until([&] { return p->closing.load(); }, "the close to begin");
        ll.release_gate();
    });
    vezor_dev_close(&d); // returns once the call has left, then frees
    EXPECT_EQ(d.handler, nullptr);
    EXPECT_EQ(ll.cam().n_close, 1);
    caller.join();
    releaser.join();
}

// Getters on several threads while the record is closed and reopened: each
// call either works on an open handle or fails cleanly with an ERROR line,
// and none reaches a freed handle or a freed lock (ASan and TSan see it).
TEST(DevClose, CloseAndReopenUnderRunningGettersNeverReachAFreedHandle)
{
    vzt::CapDev c;
    ASSERT_TRUE(c.open);
    vezor_dev_t &d = c.d;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> calls{0}, failed{0};
    auto getter = [&](int kind) {
        while (!done) {
            bool ok = true;
            switch (kind) {
            case 0: {
                vezor_param_item_t it = {};
                it.param_id = PARAM_TEMP;
                ok = vezor_param_batch_get(&d, &it, 1);
                vezor_cap_is_ongoing(&d);
                break;
            }
            case 1: {
                vezor_cap_cfg_t cfg;
                std::memset(static_cast<void *>(&cfg), 0, sizeof cfg);
                vezor_cap_config_get(&d, &cfg);
                ok = vezor_lens_calib_config_get(&d) != nullptr;
                break;
            }
            default: {
                vezor_dev_info_t info;
                ok = vezor_dev_get_info(&d, &info) != nullptr;
                char name[64];
                vezor_lens_param_filename(&d, name, sizeof name, true, true);
                break;
            }
            }
            calls++;
            if (!ok)
                failed++;
        }
    };
    std::string log;
    {
        vzt::LogCapture cap(LOG_LEVEL_ERROR);
        std::vector<std::thread> threads;
        for (int k = 0; k < 3; k++)
            threads.emplace_back(getter, k);
        for (int round = 0; round < 40; round++) {
            // Every round overlaps calls: wait until the getters made some.
            const uint64_t seen = calls;
            ASSERT_TRUE(vzt::spin_until([&] { return calls >= seen + 3; }, "calls of the getters"));
            vezor_dev_close(&d);
            EXPECT_EQ(d.handler, nullptr);
            // Of the calls counted from here each getter's first may have
            // begun before the close; a fourth began on the closed device.
            const uint64_t closed_at = calls;
            ASSERT_TRUE(vzt::spin_until([&] { return calls >= closed_at + 4; },
                                        "calls of the getters on the closed device"));
            ASSERT_EQ(vezor_dev_open(&d), &d) << "round " << round;
        }
        done = true;
        for (std::thread &t : threads)
            t.join();
        log = cap.text();
    }
    // The getters found the device closed at least between the rounds.
    EXPECT_GT(failed.load(), 0u);
    EXPECT_GE(vzt::count_of(log, "[ERR]"), failed.load()) << "every failed call says why";
    vezor_param_item_t it = {};
    it.param_id = PARAM_TEMP;
    EXPECT_TRUE(vezor_param_batch_get(&d, &it, 1));
    EXPECT_EQ(d.api_flag, 0);
}

} // namespace
