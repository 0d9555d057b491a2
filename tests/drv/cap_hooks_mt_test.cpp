// The chip drivers' capture hooks against their frame information: one
// thread stops and starts capture (the stop resets the drivers' temperature
// history, monitor clock and rate measurement) while another polls frames,
// whose information the driver fills from that same state, and the
// transport keeps delivering. For the EPC and the IMX570 driver, on the
// scripted transport through the real core and registry: frames keep
// coming and the sanitizers see no race.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/vz_cap.h"
#include "core/vz_dev_priv.h"
#include "epc_dev_fixture.h"
#include "vzt_sync.h"

namespace {

class CapHooks : public vzt::EpcDrv {};

TEST_F(CapHooks, StopAndStartBesideFramePolls)
{
    const struct {
        int line;
        const char *product;
    } rows[] = {
        {__LINE__, "VZ-M1-T"},
        {__LINE__, "VZ-Q570V4-T"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.product);
        reset_cam(r.product);
        answer(PARAM_MOD_FREQ, vzt::k12);
        ASSERT_TRUE(open());
        // Errors only from here on: a log line is a lock the threads share,
        // and would order the calls the sanitizer is to judge.
        vezor_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_ERROR, LOG_LEVEL_NONE);
        const vezor_cap_cfg_t cfg = vzt::cap_cfg(4);
        ASSERT_TRUE(vezor_cap_config_set(&d_, &cfg));
        ASSERT_TRUE(vezor_cap_start(&d_));
        vezor_dev_priv_t *p = vz_dev_priv(&d_);
        const std::vector<uint8_t> frames = vzt::make_frames(16, 64, 1, 8, 4);

        // While one thread restarts capture a fixed number of times, the
        // transport delivers and this thread polls. Each restart waits for
        // the poll to see a frame after it, so that polls fall between the
        // restarts however the threads are scheduled. The count is relaxed:
        // an ordering of the two threads through it would hide from TSan
        // the races of the calls it is to judge.
        constexpr int k_restarts = 300;
        std::atomic<bool> ready{false}, done{false};
        std::atomic<int> got{0};
        vzt::Thread feeder("the feeder", [&] {
            while (!done.load()) {
                on_capture_event(&p->ll, 0, const_cast<uint8_t *>(frames.data()),
                                 (uint32_t)frames.size(), &d_);
                on_capture_event(&p->ll, 0, nullptr, 0, &d_);
            }
        });
        vzt::Thread restarter("the restarter", [&] {
            vzt::spin_until([&] { return ready.load(); }, "the poller to begin");
            for (int i = 0; i < k_restarts; i++) {
                vezor_cap_stop(&d_);
                vezor_cap_start(&d_);
                const int seen = got.load(std::memory_order_relaxed);
                if (!vzt::spin_until([&] { return got.load(std::memory_order_relaxed) > seen; },
                                     "a frame polled after a restart"))
                    break;
            }
            done = true;
        });
        std::vector<uint8_t> buf(4096);
        ready = true;
        while (!done.load()) {
            vezor_frame_t fr;
            if (vezor_cap_get_frame(&d_, buf.data(), (uint32_t)buf.size(), &fr) == 1)
                got.fetch_add(1, std::memory_order_relaxed);
        }
        restarter.join();
        feeder.join();
        EXPECT_GT(got.load(), 0);
        EXPECT_TRUE(vezor_cap_stop(&d_));
        vezor_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_DEBUG, LOG_LEVEL_NONE);
        close();
    }
}

} // namespace
