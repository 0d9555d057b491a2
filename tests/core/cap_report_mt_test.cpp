// What a capture failure and the callbacks do to the frame requests: one
// failure is reported once (by the request that finds it pending, or by the
// error callback when it arises during a request), callbacks that call back
// into their own device, and a poll that keeps the next frame coming. The
// scripted transport delivers from its own thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/vz_cap.h"
#include "core/vz_dev_priv.h"
#include "log_capture.h"
#include "vzt_cap_fixture.h"

namespace {

using vzt::CapDev;

constexpr uint32_t k_fsize = 1000;

// What the callbacks saw and do; one test at a time uses it.
struct Seen {
    std::vector<int> errors;     // codes the error callback got
    std::vector<int> inner_gets; // results of the requests made from a callback
    std::vector<uint32_t> frames; // indices the frame-ready callback got
    vezor_ll_dev_t *ll = nullptr; // the device's transport record, to fail it
    bool fail_on_frame = false;   // the frame-ready callback fails the transport
    bool poll_in_error_cb = false;
    bool get_in_frame_cb = false;
    bool close_in_frame_cb = false;
    bool close_in_error_cb = false;
    bool unregister_in_frame_cb = false;
    bool restart_in_frame_cb = false;
    bool closed_in_cb = false;
    bool stopped = false, started = false;
};
Seen g_seen;

bool on_error(vezor_dev_t *dev, int32_t code, void *)
{
    g_seen.errors.push_back(code);
    if (g_seen.poll_in_error_cb) {
        // An application that polls from its handler.
        std::vector<uint8_t> buf(k_fsize);
        g_seen.inner_gets.push_back(vezor_cap_get_frame(dev, buf.data(), k_fsize, nullptr));
    }
    if (g_seen.close_in_error_cb)
        vezor_dev_close(dev); // an application that ends at the end of a recording
    return true;
}

void on_frame(vezor_dev_t *dev, vezor_frame_t *f)
{
    g_seen.frames.push_back(f->frame_info.frame_idx);
    if (g_seen.fail_on_frame) {
        g_seen.fail_on_frame = false;
        // An unplug while the request dispatches: every transfer in
        // flight ends with an error.
        for (int i = 0; i < 3; i++)
            on_capture_event(g_seen.ll, VEZOR_ERR_CAP_UNKNOWN, nullptr, 0, dev);
    }
    if (g_seen.get_in_frame_cb) {
        std::vector<uint8_t> buf(k_fsize);
        g_seen.inner_gets.push_back(vezor_cap_get_frame(dev, buf.data(), k_fsize, nullptr));
    }
    if (g_seen.close_in_frame_cb) {
        g_seen.close_in_frame_cb = false;
        vezor_dev_close(dev);
        g_seen.closed_in_cb = dev->handler == nullptr;
    }
    if (g_seen.unregister_in_frame_cb) {
        // An application that frees the state its callback uses right after.
        vezor_cap_set_callback_on_frame_ready(dev, nullptr);
    }
    if (g_seen.restart_in_frame_cb) {
        g_seen.restart_in_frame_cb = false;
        g_seen.stopped = vezor_cap_stop(dev) && !vezor_cap_is_ongoing(dev);
        g_seen.started = vezor_cap_start(dev) && vezor_cap_is_ongoing(dev);
    }
}

// A capturing device with both callbacks, its transport record in g_seen.
bool start(CapDev &c)
{
    g_seen = Seen();
    vezor_cap_cfg_t cfg = vzt::cap_cfg(10);
    cfg.on_error = on_error;
    cfg.on_frame_ready = on_frame;
    if (!c.open || !vezor_cap_config_set(&c.d, &cfg) || !vezor_cap_start(&c.d))
        return false;
    g_seen.ll = &vz_dev_priv(&c.d)->ll;
    return true;
}

int get(CapDev &c, uint32_t n, std::vector<uint8_t> *out = nullptr)
{
    std::vector<uint8_t> buf(n * k_fsize);
    int r = vezor_cap_get_frames(&c.d, n, buf.data(), (uint32_t)buf.size(), nullptr);
    if (out)
        *out = buf;
    return r;
}

// The same, with the log lines from 'level' up that the request wrote.
int get_logged(CapDev &c, uint32_t n, int level, std::string *log,
               std::vector<uint8_t> *out = nullptr)
{
    vzt::LogCapture cap(level);
    const int r = get(c, n, out);
    *log = cap.text();
    return r;
}

TEST(CapReport, AFailurePendingAtARequestIsReturnedOnceAndLaterFailuresAreDropped)
{
    CapDev c;
    ASSERT_TRUE(start(c));
    // An unplug before the request: three transfers end with an error.
    vzt::cap_push_event(VEZOR_ERR_CAP_UNKNOWN, 3);
    vzt::cap_wait_idle();
    EXPECT_EQ(get(c, 1), VEZOR_ERR_CAP_UNKNOWN);
    EXPECT_TRUE(g_seen.errors.empty()) << "the request reported it: no second report";
    // A late failure of the stopped session is no new failure.
    vzt::cap_push_event(VEZOR_ERR_CAP_ERROR, 1);
    vzt::cap_wait_idle();
    EXPECT_EQ(get(c, 1), 0);
    EXPECT_TRUE(g_seen.errors.empty());
    // A new session reports its own first failure.
    ASSERT_TRUE(vezor_cap_start(&c.d));
    vzt::cap_push_event(VEZOR_ERR_CAP_ERROR, 2);
    vzt::cap_wait_idle();
    EXPECT_EQ(get(c, 1), VEZOR_ERR_CAP_ERROR);
    EXPECT_EQ(get(c, 1), 0);
    EXPECT_TRUE(g_seen.errors.empty());
}

TEST(CapReport, AFailureDuringARequestReachesTheErrorCallbackOnceEvenWhenItPolls)
{
    CapDev c;
    ASSERT_TRUE(start(c));
    g_seen.fail_on_frame = true;
    g_seen.poll_in_error_cb = true;
    vzt::cap_push_frames(1, k_fsize, 7, 10, 25);
    vzt::cap_wait_idle();
    std::string log;
    int got;
    {
        vzt::LogCapture cap(LOG_LEVEL_ERROR);
        got = get(c, 2);
        log = cap.text();
    }
    EXPECT_EQ(got, 1) << "the frame delivered before the failure";
    EXPECT_EQ(g_seen.errors, std::vector<int>{VEZOR_ERR_CAP_UNKNOWN});
    // The handler's poll is a request from inside a callback: refused.
    EXPECT_EQ(g_seen.inner_gets, std::vector<int>{-1});
    EXPECT_EQ(vzt::count_of(log, "[vezor_cap_get_frame]refused"), 1u) << log;
    g_seen.poll_in_error_cb = false;
    EXPECT_EQ(get(c, 1), 0) << "reported already";
    EXPECT_EQ(g_seen.errors.size(), 1u);
}

TEST(CapReport, CallbacksCallingBackIntoTheirDeviceLeaveTheRequestWhole)
{
    CapDev c;
    ASSERT_TRUE(start(c));
    g_seen.get_in_frame_cb = true;
    vzt::cap_push_frames(3, k_fsize, 1, 10, 25);
    vzt::cap_wait_idle();
    std::vector<uint8_t> buf;
    std::string log;
    const int got = get_logged(c, 2, LOG_LEVEL_ERROR, &log, &buf);
    // The outer request has both frames it asked for; the third went to
    // the frame-ready callback.
    ASSERT_EQ(got, 2);
    EXPECT_EQ(buf[5], vzt::frame_byte(1, 5));
    EXPECT_EQ(buf[k_fsize + 5], vzt::frame_byte(2, 5));
    EXPECT_EQ(g_seen.frames, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(g_seen.inner_gets, (std::vector<int>{-1, -1, -1}));
    EXPECT_EQ(vzt::count_of(log, "[vezor_cap_get_frame]refused"), 3u) << log;
    EXPECT_TRUE(vezor_cap_is_ongoing(&c.d));

    // Stop and start from a callback keep working.
    g_seen.get_in_frame_cb = false;
    g_seen.restart_in_frame_cb = true;
    vzt::cap_push_frames(1, k_fsize, 4, 10, 25);
    vzt::cap_wait_idle();
    EXPECT_EQ(get(c, 1), 1);
    EXPECT_TRUE(g_seen.stopped);
    EXPECT_TRUE(g_seen.started);
    EXPECT_TRUE(vezor_cap_is_ongoing(&c.d));
}

// A close asked from the device's own callback cannot free the device under
// the request running it: the request ends when the callback returns, with
// the frames it has, the later frames go to no callback, and the device is
// closed, by the request's own thread, before the request returns.
TEST(CapReport, ACloseFromAFrameCallbackEndsTheRequestAndClosesBeforeItReturns)
{
    CapDev c;
    ASSERT_TRUE(start(c));
    g_seen.close_in_frame_cb = true;
    vzt::cap_push_frames(3, k_fsize, 1, 10, 25);
    vzt::cap_wait_idle();
    std::vector<uint8_t> buf;
    std::string log;
    const int got = get_logged(c, 2, LOG_LEVEL_INFO, &log, &buf);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(buf[5], vzt::frame_byte(1, 5));
    EXPECT_EQ(g_seen.frames, (std::vector<uint32_t>{1}));
    EXPECT_FALSE(g_seen.closed_in_cb) << "still open inside the callback";
    EXPECT_EQ(c.d.handler, nullptr);
    EXPECT_EQ(c.cam().n_close, 1);
    EXPECT_EQ(vzt::count_of(log, "[vezor_dev_close]called from a callback"), 1u) << log;
    EXPECT_EQ(vzt::log_tid_of(log, "closing the device as a callback asked"), vzt::this_tid())
        << log;
    EXPECT_EQ(get(c, 1), -1);
    // The record opens again.
    ASSERT_EQ(vezor_dev_open(&c.d), &c.d);
}

// The same from the error callback of a record the library allocated: the
// request returns the frames before the failure, the device closes, and the
// record is freed (LeakSanitizer and ASan see a record left or used).
TEST(CapReport, ACloseFromAnErrorCallbackFreesALibraryRecordWhenTheRequestReturns)
{
    CapDev keep; // the scripted transport and driver rows
    ASSERT_TRUE(keep.open);
    vezor_dev_close(&keep.d);
    g_seen = Seen();
    vezor_dev_t *d = vezor_dev_open_by_uri("usb://001:002");
    ASSERT_NE(d, nullptr);
    vezor_cap_cfg_t cfg = vzt::cap_cfg(10);
    cfg.on_error = on_error;
    cfg.on_frame_ready = on_frame;
    ASSERT_TRUE(vezor_cap_config_set(d, &cfg));
    ASSERT_TRUE(vezor_cap_start(d));
    g_seen.ll = &vz_dev_priv(d)->ll;
    g_seen.fail_on_frame = true;
    g_seen.close_in_error_cb = true;
    vzt::cap_push_frames(1, k_fsize, 7, 10, 25);
    vzt::cap_wait_idle();
    std::vector<uint8_t> buf(2 * k_fsize);
    EXPECT_EQ(vezor_cap_get_frames(d, 2, buf.data(), (uint32_t)buf.size(), nullptr), 1);
    EXPECT_EQ(g_seen.errors, std::vector<int>{VEZOR_ERR_CAP_UNKNOWN});
    EXPECT_EQ(keep.cam().n_close, 2); // the record is gone: only the transport tells
}

// A frame-ready callback that unregisters itself is never called again,
// not even for the frames the same dispatch still hands over.
TEST(CapReport, ACallbackThatUnregistersItselfIsNotCalledAgain)
{
    CapDev c;
    ASSERT_TRUE(start(c));
    g_seen.unregister_in_frame_cb = true;
    vzt::cap_push_frames(5, k_fsize, 1, 10, 25);
    vzt::cap_wait_idle();
    EXPECT_EQ(get(c, 5), 5); // one dispatch hands over all five
    EXPECT_EQ(g_seen.frames, std::vector<uint32_t>{1});
}

TEST(CapReport, PollsAtTheFrameRateOfACameraThatSendsOnDemandGetEveryFrame)
{
    // A replay sends one frame per request of the core and no second one
    // before the first has arrived. Polled at its own rate, each frame it
    // was asked for is there when the next poll comes: the scripted camera
    // answers every request before the next poll.
    CapDev c;
    ASSERT_TRUE(start(c));
    const int polls = 30;
    int served = 0, frames = 0;
    std::vector<uint8_t> buf(k_fsize);
    for (int i = 0; i < polls; i++) {
        for (; served < c.cam().n_cap_wait; served++)
            vzt::cap_push_frames(1, k_fsize, (uint16_t)(served + 1), 10, 25);
        vzt::cap_wait_idle();
        vezor_frame_t f;
        int r = vezor_cap_get_frame(&c.d, buf.data(), k_fsize, &f);
        ASSERT_GE(r, 0);
        frames += r;
        // Never a second frame asked for before the first came.
        EXPECT_LE(c.cam().n_cap_wait, frames + 1) << "poll " << i;
    }
    EXPECT_GE(frames, polls * 9 / 10);
    EXPECT_EQ(frames, polls - 1) << "only the first poll finds nothing";
}

} // namespace
