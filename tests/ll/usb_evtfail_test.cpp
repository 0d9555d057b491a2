// The USB transport's event thread leaving its loop on an error: capture
// ends with an error event, later calls fail at once instead of hanging, and
// close still returns with nothing left behind.
//
// The failure is real libusb behaviour, provoked from below: this binary's
// poll() (which libusb's event handling calls) fails on request, for the
// transport's event thread only. It needs a binary of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "emucam_fixture.h"
#include "usb_timing.h"

namespace {
std::atomic<bool> g_fail_event_poll{false};
}

extern "C" __attribute__((visibility("default"))) int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    using poll_f = int (*)(struct pollfd *, nfds_t, int);
    static poll_f real = reinterpret_cast<poll_f>(dlsym(RTLD_NEXT, "poll"));
    if (g_fail_event_poll.load()) {
        char name[16] = {};
        prctl(PR_GET_NAME, name, 0, 0, 0);
        if (strcmp(name, "LLUSBEvtLoop") == 0) {
            errno = EINVAL;
            return -1;
        }
    }
    return real(fds, n, timeout);
}

namespace {

using vzt::Clock;
using vzt::secs_since;

struct Seen {
    std::mutex m;
    uint64_t bytes = 0;
    std::vector<int> errors;
    static void cb(vezor_ll_dev_t *, int evt, void *, uint32_t len, void *arg)
    {
        auto *s = static_cast<Seen *>(arg);
        std::lock_guard<std::mutex> g(s->m);
        if (evt)
            s->errors.push_back(evt);
        else
            s->bytes += len;
    }
    template <class F> bool wait(F pred, double secs)
    {
        return vzt::poll_until(m, [&] { return pred(*this); }, secs);
    }
};

class UsbEvtFail : public vzt::UsbCamTest {
protected:
    void TearDown() override
    {
        g_fail_event_poll = false;
        vzt::UsbCamTest::TearDown();
    }
};

TEST_F(UsbEvtFail, CaptureEndsWithAnErrorAndLaterCallsFailAtOnce)
{
    emucam::UsbCamera &cam = add_camera();
    cam.with([](emucam::Camera &c) {
        emucam::Frame f;
        f.data.assign(300000, 0x5A);
        c.queue_frame(f);
        c.set_repeat(true);
    });
    vezor_ll_dev_t *ll = open_first();
    ASSERT_TRUE(ll);
    Seen seen;
    ASSERT_TRUE(usb_ll_ops.cap_start(ll, 0, Seen::cb, &seen));
    ASSERT_TRUE(seen.wait([](Seen &s) { return s.bytes > 1000000; }, 60));

    g_fail_event_poll = true;
    ASSERT_TRUE(seen.wait([](Seen &s) { return !s.errors.empty(); }, 60));
    {
        std::lock_guard<std::mutex> g(seen.m);
        EXPECT_EQ(seen.errors, std::vector<int>{VEZOR_ERR_CAP_UNKNOWN});
    }
    EXPECT_NE(log_text().find("libusb reports error"), std::string::npos);

    const auto t0 = Clock::now();
    vezor_ll_param_item_t it = {};
    uint8_t block[64] = {};
    EXPECT_FALSE(usb_ll_ops.param_get(ll, &it, 1));
    EXPECT_FALSE(usb_ll_ops.cap_stop(ll));
    EXPECT_EQ(usb_ll_ops.tx_data(ll, block, sizeof block), -4);
    EXPECT_LT(secs_since(t0), 30.0) << "at once, not at the fixture's raised 60 s bound";

    // close completes the transfers still out on its own thread
    const auto t1 = Clock::now();
    usb_ll_ops.dev_close(ll);
    EXPECT_LT(secs_since(t1), 30.0);
    EXPECT_EQ(ll->priv, nullptr);
    EXPECT_EQ(cam.stats().bulk_in_pending, 0u);
}

} // namespace
