// Wake-ups of a waiting frame request in the windows where they used to be
// lost, each window held open on purpose at a pause point of the capture
// path: a start that fails, a start that sets capture running between a
// request's decision not to ask the transport for a frame and its wait,
// and a close whose first stop comes before a request notes its stop
// generation.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/vz_cap.h"
#include "core/vz_dev_priv.h"
#include "log_capture.h"
#include "vzt_cap_fixture.h"
#include "vzt_lib_fixture.h"
#include "vzt_pause.h"
#include "vzt_sync.h"

namespace {

using vzt::CapDev;

// Waits for a thread's flag with a bound that only a hang reaches.
bool wait_for(const std::atomic<bool> &done, const char *what)
{
    return vzt::spin_until([&] { return done.load(); }, what);
}

// A request that began during a start which then fails is asleep when the
// start fails: it is woken and returns "not capturing" at once, never at
// its time-out (a year in triggered capture).
TEST(CapWakeGate, ARequestAsleepDuringAFailingStartReturnsAtTheFailure)
{
    for (bool triggered : {true, false}) {
        SCOPED_TRACE(triggered ? "triggered" : "free-running");
        CapDev c;
        ASSERT_TRUE(c.open);
        if (triggered) {
            ASSERT_TRUE(vzt::set_triggered(&c.d));
        }
        c.cam().fail_cap_start = true;
        vzt::PauseGate gate;
        gate.arm(VZ_PAUSE_START_LL, &c.d);
        gate.arm(VZ_PAUSE_WAIT_SLEEP, &c.d);
        std::atomic<bool> started{true};
        std::thread starter([&] { started = vezor_cap_start(&c.d); });
        ASSERT_TRUE(gate.wait_held(VZ_PAUSE_START_LL));
        vzt::LogCapture log(LOG_LEVEL_INFO);
        std::atomic<bool> done{false};
        int got = 1;
        std::thread requester([&] {
            std::vector<uint8_t> buf(1000);
            got = vezor_cap_get_frames(&c.d, 1, buf.data(), 1000, nullptr);
            done = true;
        });
        ASSERT_TRUE(gate.wait_held(VZ_PAUSE_WAIT_SLEEP)); // about to sleep, ready mutex held
        gate.release(VZ_PAUSE_START_LL);                   // the start fails
        gate.release(VZ_PAUSE_WAIT_SLEEP);
        if (!wait_for(done, "the request to return at the failed start")) {
            ADD_FAILURE() << "the request slept on after the start failed";
            vezor_cap_stop(&c.d);
        }
        requester.join();
        starter.join();
        EXPECT_FALSE(started.load());
        EXPECT_EQ(got, VEZOR_ERR_CAP_WRONG_STATE);
        EXPECT_FALSE(log.has(" timeout ...")) << log.text();
    }
}

// A replay sends a frame only when asked. A request that began while a
// start was under way did not ask (capture was not running yet); the start
// then completes before the request sleeps: the request sees the start,
// asks, and gets its frame instead of sleeping to its time-out.
class CapWakeGateReplay : public vzt::LibTest {};

TEST_F(CapWakeGateReplay, AStartBetweenARequestsDecisionAndItsSleepIsSeen)
{
    open_replay(vzt::replay_basic(4, 256, 100));
    ASSERT_FALSE(HasFatalFailure());
    vezor_cap_cfg_t cfg = vzt::cap_cfg(8);
    ASSERT_TRUE(vezor_cap_config_set(dev_, &cfg));
    vzt::PauseGate gate;
    gate.arm(VZ_PAUSE_START_LL, dev_);
    gate.arm(VZ_PAUSE_WAIT_ASKED, dev_);
    std::atomic<bool> started{false};
    std::thread starter([&] { started = vezor_cap_start(dev_); });
    ASSERT_TRUE(gate.wait_held(VZ_PAUSE_START_LL));
    std::atomic<bool> done{false};
    int got = -100;
    std::thread requester([&] {
        std::vector<uint8_t> buf(4096);
        got = vezor_cap_get_frames(dev_, 1, buf.data(), (uint32_t)buf.size(), nullptr);
        done = true;
    });
    ASSERT_TRUE(gate.wait_held(VZ_PAUSE_WAIT_ASKED)); // decided, not yet asleep
    gate.release(VZ_PAUSE_START_LL);
    starter.join(); // capture runs; nobody sleeps to be woken
    ASSERT_TRUE(started.load());
    gate.release(VZ_PAUSE_WAIT_ASKED);
    ASSERT_TRUE(wait_for(done, "the request to get its frame"));
    requester.join();
    EXPECT_EQ(got, 1);
}

// A start and a request both counted before a close; the close's first
// stop comes before the start sets capture running again and before the
// request notes its stop generation. The request must not begin to wait
// (a year, triggered): the close, not its 20 s bound, ends it, and the
// device ends closed.
TEST(CapWakeGate, ACloseEndsARequestThatNotesItsStopGenerationAfterTheFirstStop)
{
    CapDev c;
    ASSERT_TRUE(c.open);
    ASSERT_TRUE(vzt::set_triggered(&c.d));
    ASSERT_TRUE(vezor_cap_start(&c.d));
    vezor_dev_priv_t *p = vz_dev_priv(&c.d);
    vzt::PauseGate gate;
    gate.arm(VZ_PAUSE_START_ENTERED, &c.d);
    gate.arm(VZ_PAUSE_REQ_BEGIN, &c.d);
    std::thread starter([&] { vezor_cap_start(&c.d); });
    ASSERT_TRUE(gate.wait_held(VZ_PAUSE_START_ENTERED));
    std::atomic<bool> done{false};
    std::thread requester([&] {
        std::vector<uint8_t> buf(1000);
        vezor_cap_get_frames(&c.d, 1, buf.data(), 1000, nullptr);
        done = true;
    });
    ASSERT_TRUE(gate.wait_held(VZ_PAUSE_REQ_BEGIN));
    const uint32_t gen = p->stop_gen.load();
    vzt::LogCapture log(LOG_LEVEL_WARN);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        vezor_dev_close(&c.d);
        closed = true;
    });
    // The close has stopped once and waits for the two calls.
    ASSERT_TRUE(vzt::spin_until([&] { return p->stop_gen.load() != gen; }, "the close's first stop"));
    gate.release(VZ_PAUSE_START_ENTERED);
    starter.join();
    gate.release(VZ_PAUSE_REQ_BEGIN);
    ASSERT_TRUE(wait_for(closed, "the close to return"));
    closer.join();
    EXPECT_EQ(c.d.handler, nullptr);
    EXPECT_FALSE(log.has("api wait timeout")) << log.text();
    if (!wait_for(done, "the request to end with the close") || c.d.handler) {
        ADD_FAILURE() << "the request outlived the close";
        vezor_dev_close(&c.d); // a later close stops it
    }
    requester.join();
}

} // namespace
