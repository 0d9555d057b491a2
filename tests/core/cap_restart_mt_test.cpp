// Capture restarted in a loop while a transport thread keeps delivering: a
// transport that is slow to stop (late completions, a reader thread that has
// not noticed the stop) must never feed the reassembler while a start or a
// stop resets it, and nothing of an ended session reaches the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/vz_cap.h"
#include "core/vz_dev_priv.h"
#include "vzt_cap_fixture.h"

namespace {

using vzt::CapDev;

TEST(CapRestart, LateEventsNeverOverlapAResetAndEndedSessionsAreDropped)
{
    CapDev c;
    ASSERT_TRUE(c.open);
    ASSERT_TRUE(c.configure(4));
    vezor_dev_priv_t *p = vz_dev_priv(&c.d);
    // Small whole frames, many per event, so that a feed holds frame nodes
    // whenever a reset comes.
    const std::vector<uint8_t> frames = vzt::make_frames(16, 64, 1, 8, 4);
    std::atomic<bool> quit{false};
    // The transport thread as a transport that ignores stop: it delivers
    // data (and empty completions) whether capture runs or not.
    std::thread late([&] {
        while (!quit.load()) {
            on_capture_event(&p->ll, 0, const_cast<uint8_t *>(frames.data()),
                             (uint32_t)frames.size(), &c.d);
            on_capture_event(&p->ll, 0, nullptr, 0, &c.d);
        }
    });
    std::vector<uint8_t> buf(4096);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(vezor_cap_start(&c.d));
        vezor_frame_t fr;
        vezor_cap_get_frame(&c.d, buf.data(), (uint32_t)buf.size(), &fr);
        ASSERT_TRUE(vezor_cap_stop(&c.d));
        // Stopped: whatever still arrives belongs to no session.
        EXPECT_EQ(vezor_cap_get_frame(&c.d, buf.data(), (uint32_t)buf.size(), &fr),
                  VEZOR_ERR_CAP_WRONG_STATE);
    }
    quit = true;
    late.join();
    // After the last stop nothing more was fed. Read in the reassembler: a
    // stopped capture answers every frame request with WRONG_STATE and the
    // next start empties it, so no caller could see such a frame.
    vz_stream_state_t st;
    vz_stream_get_state(p->stream, &st);
    EXPECT_EQ(st.fr_ready, 0u);
}

} // namespace
