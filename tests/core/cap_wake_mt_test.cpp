// A caller waiting for frames while the transport thread streams, fails or
// ends, and while another thread closes the device or changes callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/vz_cap.h"
#include "core/vz_dev_priv.h"
#include "log_capture.h"
#include "vzt_cap_fixture.h"
#include "vzt_pause.h"
#include "vzt_sync.h"

namespace {

using vzt::CapDev;
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The requests below wait on a triggered capture, whose own time-out is a
// year: one that returns was woken, however long the machine took.

TEST(CapWake, WaitingCallerReturnsTheCodeSoonAfterCaptureEnds)
{
    struct Row {
        int line;
        int code;
        int times;
    } rows[] = {
        {__LINE__, VEZOR_ERR_CAP_EOF, 1},
        {__LINE__, VEZOR_ERR_CAP_ERROR, 1},
        {__LINE__, VEZOR_ERR_CAP_TIMEOUT, 33},
        {__LINE__, VEZOR_ERR_CAP_STALL, 17},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line);
        CapDev c;
        ASSERT_TRUE(vzt::set_triggered(&c.d));
        ASSERT_TRUE(vezor_cap_start(&c.d));
        vzt::PauseGate gate;
        gate.arm(VZ_PAUSE_WAIT_SLEEP, &c.d);
        vzt::Result<int> got;
        std::thread caller([&] {
            std::vector<uint8_t> buf(64);
            got.set(vezor_cap_get_frames(&c.d, 1, buf.data(), 64, nullptr));
        });
        // Held about to sleep with the ready mutex, the caller sleeps before
        // the event can take that mutex to wake it.
        ASSERT_TRUE(gate.wait_held(VZ_PAUSE_WAIT_SLEEP));
        gate.release(VZ_PAUSE_WAIT_SLEEP);
        vzt::cap_push_event(r.code, r.times);
        if (!got.wait("the caller to be woken by the end of capture"))
            vezor_cap_stop(&c.d); // lets it go, so that the test can end
        caller.join();
        EXPECT_EQ(got.get(), r.code);
    }
}

// The dispatch hands frames to the one request a device holds: a second
// thread asking while one waits is refused at once, with an ERROR line, and
// the first gets every frame it asked for.
TEST(CapWake, SecondWaiterIsRefusedAndTheFirstGetsItsFrames)
{
    CapDev c;
    ASSERT_TRUE(c.configure(40));
    ASSERT_TRUE(vzt::set_triggered(&c.d)); // the first caller waits for its twenty frames
    ASSERT_TRUE(vezor_cap_start(&c.d));
    const uint32_t n = 20, F = 64;
    int got = 0;
    std::thread first([&] {
        std::vector<uint8_t> buf(n * F);
        got = vezor_cap_get_frames(&c.d, n, buf.data(), n * F, nullptr);
    });
    vezor_dev_priv_t *p = vz_dev_priv(&c.d);
    ASSERT_TRUE(vzt::spin_until([&] { return p->requesting.load() != 0; },
                                "the first caller's request to begin"));
    {
        vzt::LogCapture log(LOG_LEVEL_ERROR);
        std::vector<uint8_t> buf(F);
        EXPECT_EQ(vezor_cap_get_frames(&c.d, 1, buf.data(), F, nullptr), -1);
        EXPECT_EQ(vezor_cap_get_frame(&c.d, buf.data(), F, nullptr), -1);
        EXPECT_TRUE(log.has("[vezor_cap_get_frames]refused: another thread is waiting"));
        EXPECT_TRUE(log.has("[vezor_cap_get_frame]refused: another thread is waiting"));
    }
    vzt::cap_push_frames((int)n, F, 0, 8, 4);
    first.join();
    EXPECT_EQ(got, (int)n);
    // The request over, the next one is served.
    std::vector<uint8_t> buf(F);
    vzt::cap_push_frames(1, F, (uint16_t)n, 8, 4);
    EXPECT_EQ(vezor_cap_get_frames(&c.d, 1, buf.data(), F, nullptr), 1);
}

TEST(CapWake, CloseWakesAWaitingCallerAndCompletesAfterIt)
{
    CapDev c;
    ASSERT_TRUE(vzt::set_triggered(&c.d));
    ASSERT_TRUE(vezor_cap_start(&c.d));
    // The caller is held about to sleep, with the ready mutex: once let go,
    // it sleeps before the close can take that mutex to wake it, so the
    // close meets a caller that waits, whatever the scheduler does. (A
    // request that only began would not yet wait.)
    vzt::PauseGate gate;
    gate.arm(VZ_PAUSE_WAIT_SLEEP, &c.d);
    int got = 1;
    // The caller's buffer lives in the caller: a close that freed the device
    // under it would show as a use after free.
    std::thread caller([&] {
        std::vector<uint8_t> buf(64);
        got = vezor_cap_get_frames(&c.d, 1, buf.data(), 64, nullptr);
    });
    ASSERT_TRUE(gate.wait_held(VZ_PAUSE_WAIT_SLEEP));
    gate.release(VZ_PAUSE_WAIT_SLEEP);
    // A close that did not wake the caller would give up waiting for it
    // (20 s) and leave the device open.
    vezor_dev_close(&c.d);
    caller.join();
    EXPECT_EQ(got, VEZOR_ERR_CAP_WRONG_STATE);
    EXPECT_EQ(c.d.handler, nullptr);
    EXPECT_EQ(c.cam().n_close, 1);
}

// Starts and stops race on two threads while a caller waits for frames of a
// triggered capture (whose own time-out is a year): after each round's
// last stop the caller returns, whatever order the racing calls took.
TEST(CapWake, ACallerWaitingOnATriggeredCaptureReturnsAfterEveryStop)
{
    CapDev c;
    ASSERT_TRUE(vzt::set_triggered(&c.d));
    std::atomic<bool> done{false};
    std::atomic<uint64_t> returns{0};
    std::thread caller([&] {
        std::vector<uint8_t> buf(64);
        while (!done.load()) {
            vezor_cap_get_frames(&c.d, 1, buf.data(), 64, nullptr);
            returns++;
        }
    });
    for (int round = 0; round < 300; round++) {
        std::thread starter([&] { vezor_cap_start(&c.d); });
        std::thread stopper([&] { vezor_cap_stop(&c.d); });
        starter.join();
        stopper.join();
        const uint64_t before = returns.load();
        ASSERT_TRUE(vezor_cap_stop(&c.d));
        if (!vzt::spin_until([&] { return returns.load() != before; },
                             "the waiting caller to return after a stop")) {
            ADD_FAILURE() << "the waiting caller did not return after the stop of round " << round;
            break;
        }
    }
    done = true;
    vezor_cap_stop(&c.d);
    caller.join();
}

// A start that comes while a stop is still in its last steps (the driver
// being told) runs after the stop, not inside it: capture ends running
// with a live session, and the next stop wakes a caller waiting on a
// triggered capture.
TEST(CapWake, AStartDuringTheTailOfAStopRunsAfterIt)
{
    CapDev c;
    ASSERT_TRUE(vzt::set_triggered(&c.d));
    ASSERT_TRUE(vezor_cap_start(&c.d));
    std::atomic<bool> in_tail{false}, release{false};
    c.drv().cap_state_hook = [&](uint8_t started) {
        if (started || in_tail.exchange(true))
            return; // only the first stop is held
        vzt::spin_until([&] { return release.load(); }, "the test to let the stop's tail go on");
    };
    std::thread stopper([&] { vezor_cap_stop(&c.d); });
    ASSERT_TRUE(vzt::spin_until([&] { return in_tail.load(); }, "the stop to reach its tail"));
    std::atomic<bool> started{false};
    std::thread starter([&] { started = vezor_cap_start(&c.d); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the start's chance to cut in
    release = true;
    stopper.join();
    starter.join();
    c.drv().cap_state_hook = nullptr;
    EXPECT_TRUE(started.load());
    EXPECT_TRUE(vezor_cap_is_ongoing(&c.d));
    std::atomic<int> got{1};
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        std::vector<uint8_t> buf(64);
        got = vezor_cap_get_frames(&c.d, 1, buf.data(), 64, nullptr);
        returned = true;
    });
    ASSERT_TRUE(vezor_cap_stop(&c.d));
    EXPECT_TRUE(vzt::spin_until([&] { return returned.load(); }, "the stop to wake the waiting caller"));
    if (!returned.load())
        vezor_dev_close(&c.d); // one more chance, so that the test can end
    caller.join();
    EXPECT_LE(got.load(), 0);
}

std::atomic<int> g_frames{0};
std::atomic<int> g_errors{0};
void count_frame(vezor_dev_t *, vezor_frame_t *) { g_frames++; }
bool count_error(vezor_dev_t *, int32_t, void *)
{
    g_errors++;
    return true;
}

// Frames stream from the transport thread while the caller collects them
// and a third thread swaps the callbacks: every frame arrives exactly once,
// in order, and ThreadSanitizer sees no race.
TEST(CapWake, StreamedFramesArriveOnceWhileCallbacksChange)
{
    const uint32_t F = 4096;
    const int N = 60;
    CapDev c;
    ASSERT_TRUE(c.configure(N + 4)); // nothing pushed out
    ASSERT_TRUE(vezor_cap_start(&c.d));
    g_frames = 0;
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; !done; i++) {
            vezor_cap_set_callback_on_frame_ready(&c.d, i % 2 ? count_frame : nullptr);
            vezor_cap_set_callback_on_error(&c.d, i % 3 ? count_error : nullptr);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int k = 0; k < N; k += 5) {
        vzt::cap_push_frames(5, F, (uint16_t)k, 32, 32, 1500);
        vzt::cap_push_sleep(1);
    }
    // Each request asks for all frames still missing, so that none is
    // beyond it for the drain to hand elsewhere.
    std::vector<uint8_t> buf((size_t)N * F);
    int got = 0;
    Clock::time_point t0 = Clock::now();
    while (got < N && ms_since(t0) < 20000) {
        int n = vezor_cap_get_frames(&c.d, (uint32_t)(N - got), buf.data() + (size_t)got * F,
                                     (uint32_t)(N - got) * F, nullptr);
        ASSERT_GE(n, 0);
        got += n;
    }
    done = true;
    swapper.join();
    ASSERT_EQ(got, N);
    for (int k = 0; k < N; k++) {
        const uint8_t *f = buf.data() + (size_t)k * F;
        EXPECT_TRUE(f[0] == vzt::frame_byte((uint16_t)k, 0) && f[F - 1] == vzt::frame_byte((uint16_t)k, F - 1))
            << k;
    }
    EXPECT_LE(g_frames.load(), N);
    EXPECT_EQ(g_errors.load(), 0);
}

} // namespace
