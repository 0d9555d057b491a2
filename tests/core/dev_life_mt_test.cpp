// Lifecycle calls of one record on several threads: open, close, reopen and
// reset take turns, a close waits for the open under way and for the calls
// inside, and library code inside a call is never turned away by a close
// that began meanwhile. ASan sees a handle freed under a running call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/vz_dev_priv.h"
#include "log_capture.h"
#include "vezor.h"
#include "vzt_cap_fixture.h"
#include "vzt_sync.h"

namespace {

using vzt::CapDev;

// Waits until the record's handle shows that a close has begun on it.
bool wait_close_begun(vezor_dev_priv_t *p)
{
    return vzt::spin_until([&] { return p->closing.load(); }, "a close to begin");
}

// A close that comes while the open of the same record is still reading
// the camera's identity waits for that open, then closes what it built.
TEST(DevLife, ACloseDuringAnOpenWaitsForItThenCloses)
{
    CapDev c;
    ASSERT_TRUE(c.open);
    vezor_dev_close(&c.d);
    const int opens = c.cam().n_open;
    c.cam().gate = true; // the open's identity read blocks
    vezor_dev_t *opened = nullptr;
    std::thread opener([&] { opened = vezor_dev_open(&c.d); });
    c.ll.wait_in_gate();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        vezor_dev_close(&c.d);
        closed = true;
    });
    // Give the close every chance to take the half-built handle.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(closed.load()) << "a close must not finish before the open it overlaps";
    c.ll.release_gate();
    opener.join();
    closer.join();
    EXPECT_EQ(opened, &c.d);
    EXPECT_EQ(c.d.handler, nullptr);
    EXPECT_EQ(c.cam().n_open, opens + 1);
    EXPECT_EQ(c.cam().n_close, c.cam().n_open);
}

// Opens and closes of one record hammered from two threads each: every
// open gives the record, every transport opened is closed once, and the
// record ends closed (ASan: no handle torn down twice or under its open).
TEST(DevLife, OpensAndClosesOfOneRecordOnFourThreadsTakeTurns)
{
    CapDev c;
    ASSERT_TRUE(c.open);
    std::atomic<int> bad_opens{0};
    auto opener = [&] {
        for (int i = 0; i < 150; i++)
            if (vezor_dev_open(&c.d) != &c.d)
                bad_opens++;
    };
    auto closer = [&] {
        for (int i = 0; i < 150; i++)
            vezor_dev_close(&c.d);
    };
    std::vector<std::thread> t;
    t.emplace_back(opener);
    t.emplace_back(opener);
    t.emplace_back(closer);
    t.emplace_back(closer);
    for (std::thread &th : t)
        th.join();
    EXPECT_EQ(bad_opens.load(), 0);
    vezor_dev_close(&c.d);
    EXPECT_EQ(c.d.handler, nullptr);
    EXPECT_EQ(c.cam().n_close, c.cam().n_open);
    EXPECT_EQ(c.d.api_flag, 0);
}

// A frame request is inside its frame-ready callback; another thread
// closes (and waits for the request); a third reopens the record. The
// reopen waits for the close, which waits for the request: the request
// finishes on the handle it started with, then the record opens anew.
std::atomic<int> g_in_cb{0};
std::atomic<bool> g_release_cb{false};
void blocking_frame_cb(vezor_dev_t *, vezor_frame_t *)
{
    g_in_cb++;
    vzt::spin_until([] { return g_release_cb.load(); }, "the test to let the callback return");
}

TEST(DevLife, AReopenDuringACloseThatWaitsForARequestWaitsForBoth)
{
    CapDev c;
    ASSERT_TRUE(c.open);
    g_in_cb = 0;
    g_release_cb = false;
    vezor_cap_cfg_t cfg = vzt::cap_cfg(10);
    cfg.on_frame_ready = blocking_frame_cb;
    ASSERT_TRUE(vezor_cap_config_set(&c.d, &cfg));
    ASSERT_TRUE(vezor_cap_start(&c.d));
    vezor_dev_priv_t *first = vz_dev_priv(&c.d);
    vzt::cap_push_frames(1, 1000, 1, 10, 25);
    vzt::cap_wait_idle();
    int got = 0;
    std::thread requester([&] {
        std::vector<uint8_t> buf(1000);
        got = vezor_cap_get_frames(&c.d, 1, buf.data(), 1000, nullptr);
    });
    vzt::spin_until([] { return g_in_cb.load() != 0; }, "the request's callback");
    std::thread closer([&] { vezor_dev_close(&c.d); });
    wait_close_begun(first);
    vezor_dev_t *reopened = nullptr;
    std::thread opener([&] { reopened = vezor_dev_open(&c.d); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the reopen's chance to cut in
    g_release_cb = true;
    requester.join();
    closer.join();
    opener.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(reopened, &c.d);
    EXPECT_NE(c.d.handler, nullptr);
    EXPECT_EQ(c.cam().n_open, 2);
    EXPECT_EQ(c.cam().n_close, 1);
}

// The calibration fetch runs inside its own counted call and makes public
// calls on its device (capture stop, configuration set and restore): a
// close that begins meanwhile waits for it and never turns those calls
// away, so the application's configuration is restored whole.
TEST(DevLife, CalibrationFetchAgainstACloseKeepsItsInnerCalls)
{
    CapDev c;
    ASSERT_TRUE(c.open);
    vezor_dev_priv_t *p = vz_dev_priv(&c.d);
    c.cam().gate = true; // the fetch's package header read blocks
    std::thread fetcher([&] { vezor_param_load_from_dev(&c.d); });
    c.ll.wait_in_gate();
    std::string log;
    {
        vzt::LogCapture cap(LOG_LEVEL_WARN);
        std::thread closer([&] { vezor_dev_close(&c.d); });
        wait_close_begun(p);
        c.ll.release_gate();
        fetcher.join();
        closer.join();
        log = cap.text();
    }
    EXPECT_EQ(log.find("device is closed"), std::string::npos) << log;
    EXPECT_EQ(log.find("not open"), std::string::npos) << log;
    EXPECT_EQ(log.find("could not be restored"), std::string::npos) << log;
    EXPECT_EQ(c.d.handler, nullptr);
    EXPECT_EQ(c.cam().n_close, 1);
}

// A USB reset rewrites the record's address while other threads read the
// record's URI: each reading is one whole URI (TSan: no race).
TEST(DevLife, UriReadsDuringUsbResetsSeeOneAddress)
{
    CapDev c;
    ASSERT_TRUE(c.open);
    std::atomic<bool> done{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        char buf[64];
        while (!done.load()) {
            if (!vezor_dev_get_uri(&c.d, buf, sizeof buf) ||
                std::strncmp(buf, "usb://", 6) != 0)
                odd++;
        }
    });
    for (int i = 0; i < 200; i++)
        EXPECT_TRUE(vezor_dev_reset(&c.d, DEV_RST_USB));
    done = true;
    reader.join();
    EXPECT_EQ(odd.load(), 0);
}

} // namespace
