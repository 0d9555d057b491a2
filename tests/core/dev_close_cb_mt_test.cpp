// A close asked from a frame-ready or error callback: carried out by the
// thread that ran the callback when its request returns (never by another
// caller, nor by the replay reader), the request ending with the frames it
// has; a reopen waits for the teardown. And no lifecycle call from a
// callback (close, open, reset) ever waits for a request that is itself
// inside a callback, nor for another thread's call that may wait for one:
// it is carried out without that wait or refused at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
using vzt::Flag;
using vzt::Result;
using Clock = std::chrono::steady_clock;

// What the callbacks of one test do; one test at a time uses it.
struct CbPlan {
    bool close = false; // the first callback closes its device, then has another thread call it
    bool other_info = false, other_ongoing = true;
    int calls = 0;
};
CbPlan g_plan;

void closing_cb(vezor_dev_t *dev, vezor_frame_t *)
{
    if (g_plan.calls++ > 0 || !g_plan.close)
        return;
    vezor_dev_close(dev);
    // Another caller of the device meanwhile is served or refused at once:
    // it never waits for the close nor carries it out.
    Result<bool> r;
    std::thread t([&] {
        vezor_dev_info_t info;
        g_plan.other_info = vezor_dev_get_info(dev, &info) != nullptr;
        r.set(vezor_cap_is_ongoing(dev));
    });
    EXPECT_TRUE(r.wait()) << "another thread's call waited for the close";
    g_plan.other_ongoing = r.get();
    t.join();
}

// Every kind of request whose callback closes the device ends when the
// callback returns, with the frame it has, and the device is closed by the
// request's own thread before the request returns to its caller; another
// thread's calls meanwhile are refused as "device is closing" and run no
// close. Triggered capture (a year's time-out) and fewer frames than asked.
TEST(DevCloseCb, TheRequestWhoseCallbackClosesEndsAndClosesOnItsOwnThread)
{
    enum class Kind { frames, poll, snapshot };
    const struct Row {
        int line;
        Kind kind;
        bool triggered;
    } rows[] = {
        {__LINE__, Kind::frames, true},
        {__LINE__, Kind::frames, false},
        {__LINE__, Kind::poll, false},
        {__LINE__, Kind::snapshot, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "line " << row.line);
        CapDev c;
        ASSERT_TRUE(c.open);
        g_plan = CbPlan();
        g_plan.close = true;
        vezor_cap_cfg_t cfg = vzt::cap_cfg(10);
        cfg.on_frame_ready = closing_cb;
        ASSERT_TRUE(vezor_cap_config_set(&c.d, &cfg));
        if (row.triggered) {
            ASSERT_TRUE(vzt::set_triggered(&c.d));
        }
        if (row.kind != Kind::snapshot) {
            ASSERT_TRUE(vezor_cap_start(&c.d));
        }
        vzt::cap_push_frames(1, 1000, 1, 10, 25); // one trigger's frame
        if (row.kind == Kind::poll)
            vzt::cap_wait_idle();
        vzt::LogCapture log(LOG_LEVEL_INFO);
        Result<int> got;
        Result<bool> closed_then;
        unsigned req_tid = 0;
        std::thread requester([&] {
            req_tid = vzt::this_tid();
            std::vector<uint8_t> buf(2000);
            int r = 0;
            switch (row.kind) {
            case Kind::frames:
                r = vezor_cap_get_frames(&c.d, 2, buf.data(), 2000, nullptr);
                break;
            case Kind::poll:
                r = vezor_cap_get_frame(&c.d, buf.data(), 2000, nullptr);
                break;
            case Kind::snapshot:
                r = vezor_cap_snapshot(&c.d, buf.data(), 2000, nullptr) ? 1 : 0;
                break;
            }
            closed_then.set(c.d.handler == nullptr);
            got.set(r);
        });
        const bool returned = got.wait();
        if (!returned) {
            ADD_FAILURE() << "the request did not end when its callback returned";
            vezor_dev_close(&c.d); // lets it go
        }
        requester.join();
        const std::string text = log.text();
        EXPECT_EQ(got.get(), 1);
        EXPECT_TRUE(closed_then.get()) << "the device was still open when the request returned";
        EXPECT_EQ(c.cam().n_close, 1);
        EXPECT_EQ(vzt::log_tid_of(text, "closing the device as a callback asked"), req_tid)
            << text;
        EXPECT_FALSE(g_plan.other_info);
        EXPECT_FALSE(g_plan.other_ongoing);
        EXPECT_NE(text.find("[vezor_dev_get_info]device is closing"), std::string::npos) << text;
        EXPECT_EQ(text.find("api wait timeout"), std::string::npos) << text;
    }
}

// A record closed by its callback is reopened while the closing request
// tears the old handle down: the reopen waits for that teardown (the
// driver's uninit and the row's release), so the new handle's driver
// state is its own and the old one's uninit never runs on it.
TEST(DevCloseCb, AReopenWaitsForTheTeardownOfAHandleItsCallbackClosed)
{
    CapDev c;
    ASSERT_TRUE(c.open);
    g_plan = CbPlan();
    vezor_cap_cfg_t cfg = vzt::cap_cfg(10);
    cfg.on_frame_ready = [](vezor_dev_t *dev, vezor_frame_t *) { vezor_dev_close(dev); };
    ASSERT_TRUE(vezor_cap_config_set(&c.d, &cfg));
    ASSERT_TRUE(vezor_cap_start(&c.d));
    Flag in_uninit, opened;
    // The old handle's uninit lasts until the reopen has returned (a
    // reopen that does not wait), or a while (one that waits).
    c.drv().uninit_hook = [&] {
        in_uninit.raise();
        const Clock::time_point t0 = Clock::now();
        while (!opened.up() && Clock::now() - t0 < std::chrono::milliseconds(300))
            std::this_thread::yield();
    };
    vezor_dev_t *reopened = nullptr;
    std::thread opener([&] {
        if (in_uninit.wait())
            reopened = vezor_dev_open(&c.d);
        opened.raise();
    });
    vzt::cap_push_frames(1, 1000, 1, 10, 25);
    std::vector<uint8_t> buf(1000);
    EXPECT_EQ(vezor_cap_get_frames(&c.d, 1, buf.data(), 1000, nullptr), 1);
    opener.join();
    c.drv().uninit_hook = nullptr;
    ASSERT_EQ(reopened, &c.d);
    const std::vector<std::string> &calls = c.drv().calls;
    auto last = [&](const char *what) {
        for (size_t i = calls.size(); i-- > 0;)
            if (calls[i] == what)
                return (long)i;
        return -1L;
    };
    EXPECT_LT(last("uninit"), last("init")) << "the reopen's init ran before the old uninit";
    EXPECT_EQ(c.cam().n_open, 2);
    EXPECT_EQ(c.cam().n_close, 1);
    EXPECT_TRUE(vezor_cap_start(&c.d));
}

// Replays on records of the test's own, each asked for frames on a thread of
// its own, whose frame callbacks run what the test sets: two (or three)
// cameras of a multi-camera application, each with its request thread.
class CbReplays : public vzt::LibTest {
protected:
    CbReplays() : vzt::LibTest(LOG_LEVEL_INFO) {}
    // A replay of 'product' in record d (the product's middle field picks
    // the driver row), capture started, its frames to on_frame.
    void make(vezor_dev_t &d, std::string &name, const char *product, bool start = true)
    {
        vzt::ReplayRec r = vzt::replay_basic(4, 256, 100);
        r.device[0] = vzt::prop_str("VZ_PRODUCT", product);
        name = dir_.file(std::string(product) + ".oni");
        ASSERT_TRUE(vzt::write_replay(name, r));
        d = vezor_dev_t();
        d.if_info.type = DEV_IF_FILE;
        d.if_info.info.fil.fname = &name[0];
        d.init_flag = 1;
        if (!start)
            return;
        ASSERT_EQ(vezor_dev_open(&d), &d);
        vezor_cap_cfg_t cfg = vzt::cap_cfg(8);
        cfg.on_frame_ready = [](vezor_dev_t *dev, vezor_frame_t *) { s_on_frame(dev); };
        ASSERT_TRUE(vezor_cap_config_set(&d, &cfg));
        ASSERT_TRUE(vezor_cap_start(&d));
    }
    // Two devices on two driver rows ("tag" names their files). The log's
    // length so far: a row of a table reads its own lines from there. A
    // close keeps its usual bound for the calls it waits for: a shorter one
    // would give up on a loaded machine and fail the rows that check it
    // never does.
    size_t make_pair(vezor_dev_t &a, vezor_dev_t &b, const char *tag)
    {
        const size_t log0 = log_text().size();
        make(a, names_[0], (std::string("VZ-T1-") + tag).c_str());
        make(b, names_[1], (std::string("VZ-K0-") + tag).c_str());
        return log0;
    }
    // Ends a row of a table: every device closed, the library started again.
    void end_row(vezor_dev_t &a, vezor_dev_t &b)
    {
        vzt::stop_library({&a, &b});
        SetUp();
    }
    // Asks d for one frame on a thread of its own; its count reaches got.
    static std::thread request(vezor_dev_t *d, Result<int> &got)
    {
        return std::thread([d, &got] {
            std::vector<uint8_t> buf(4096);
            got.set(vezor_cap_get_frames(d, 1, buf.data(), (uint32_t)buf.size(), nullptr));
        });
    }
    // Joins t once r came; a thread that hangs ends the test binary, which
    // could not join it.
    static void join(std::thread &t, Result<int> &r, const char *what)
    {
        if (!r.wait()) {
            std::fprintf(stderr, "hang: %s did not return\n", what);
            std::abort();
        }
        t.join();
    }
    void TearDown() override
    {
        s_on_frame = [](vezor_dev_t *) {};
        vzt::LibTest::TearDown();
    }
    static std::function<void(vezor_dev_t *)> s_on_frame;
    vzt::FakeDrvRows rows_; // a scripted row beside the real TI row
    std::string names_[2];
};
std::function<void(vezor_dev_t *)> CbReplays::s_on_frame = [](vezor_dev_t *) {};

// The frame callbacks of two devices each close the other device while both
// callbacks run: neither close waits for the other's request; both requests
// return their frame, and both devices are closed once both have returned.
TEST_F(CbReplays, TwoCallbacksClosingEachOthersDeviceNeverWaitForOneAnother)
{
    vezor_dev_t a, b;
    make_pair(a, b, "CROSS");
    if (HasFatalFailure())
        return;
    vzt::Meeting both(2);
    s_on_frame = [&](vezor_dev_t *dev) {
        both.meet();
        vezor_dev_close(dev == &a ? &b : &a);
    };
    Result<int> got_a, got_b;
    std::thread ta = request(&a, got_a), tb = request(&b, got_b);
    join(ta, got_a, "a's request");
    join(tb, got_b, "b's request");
    EXPECT_EQ(got_a.get(), 1);
    EXPECT_EQ(got_b.get(), 1);
    EXPECT_EQ(a.handler, nullptr);
    EXPECT_EQ(b.handler, nullptr);
    const std::string log = log_text();
    EXPECT_EQ(log.find("api wait timeout"), std::string::npos) << log;
    EXPECT_NE(vzt::log_tid_of(log, "closing the device as a callback asked"), 0u) << log;
}

// Both callbacks run at once and each reopens the other device, after a
// close of it (handed to that device's request) or straight away (whose
// close the open hands over the same way): each open is refused at once,
// as the open may not wait for a request that is itself inside a callback;
// both requests return their frame and both devices end closed.
TEST_F(CbReplays, TwoCallbacksReopeningEachOthersDeviceAreRefusedAtOnce)
{
    const struct Row {
        int line;
        bool close_first;
    } rows[] = {{__LINE__, true}, {__LINE__, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "line " << row.line);
        vezor_dev_t a, b;
        const size_t log0 = make_pair(a, b, "REOPEN");
        if (HasFatalFailure())
            return;
        // Neither callback returns before both opens have: each open comes
        // while the other device's request is inside its callback.
        vzt::Meeting both(2), both_opened(2);
        std::atomic<int> opened{0};
        s_on_frame = [&](vezor_dev_t *dev) {
            vezor_dev_t *other = dev == &a ? &b : &a;
            both.meet();
            if (row.close_first)
                vezor_dev_close(other);
            if (vezor_dev_open(other))
                opened++;
            both_opened.meet();
        };
        Result<int> got_a, got_b;
        std::thread ta = request(&a, got_a), tb = request(&b, got_b);
        join(ta, got_a, "a's request");
        join(tb, got_b, "b's request");
        EXPECT_EQ(got_a.get(), 1);
        EXPECT_EQ(got_b.get(), 1);
        EXPECT_EQ(opened.load(), 0);
        EXPECT_EQ(a.handler, nullptr);
        EXPECT_EQ(b.handler, nullptr);
        const std::string log = log_text().substr(log0);
        EXPECT_EQ(vzt::count_of(log, "[vezor_dev_open]device is closing: refused from a callback"),
                  2u)
            << log;
        EXPECT_EQ(log.find("api wait timeout"), std::string::npos) << log;
        end_row(a, b);
    }
}

// A callback's open or reset of a device whose close or reopen another
// thread is waiting for (that close waits for the device's request, which
// runs a callback that waits for this one): refused at once with the
// reason, never a wait for the other thread's lifecycle call; the device's
// request then returns and the other thread's call completes.
TEST_F(CbReplays, ACallbacksOpenOrResetOfADeviceAnotherThreadClosesOrReopensIsRefusedAtOnce)
{
    enum class Other { closes, reopens };
    const struct Row {
        int line;
        Other other;
        bool reset; // else an open
        const char *refusal;
    } rows[] = {
        {__LINE__, Other::closes, true, "[vezor_dev_reset]device is closing"},
        {__LINE__, Other::closes, false, "[vezor_dev_open]device is closing: refused from a callback"},
        {__LINE__, Other::reopens, true,
         "[vezor_dev_reset]refused from a callback: another thread opens or resets the device"},
        {__LINE__, Other::reopens, false,
         "[vezor_dev_open]refused from a callback: another thread opens or resets the device"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "line " << row.line);
        vezor_dev_t x, a;
        const size_t log0 = make_pair(x, a, "SHUT");
        if (HasFatalFailure())
            return;
        Flag x_in, done;
        bool x_gave_up = false, call_ok = true;
        s_on_frame = [&](vezor_dev_t *dev) {
            if (dev == &x) {
                if (row.other == Other::closes)
                    vezor_dev_close(&x); // handed to this request
                x_in.raise();
                x_gave_up = !done.wait();
                return;
            }
            call_ok = row.reset ? vezor_dev_reset(&x, DEV_RST_DEV) : vezor_dev_open(&x) != nullptr;
            done.raise();
        };
        vzt::PauseGate gate;
        Result<int> got_x, got_a, other_done;
        std::thread tx = request(&x, got_x);
        ASSERT_TRUE(x_in.wait());
        // The other thread's close waits for x's request, and holds it there.
        const int point = row.other == Other::closes ? VZ_PAUSE_CLOSE_BUSY : VZ_PAUSE_CLOSE_CALLS;
        gate.arm(point, &x);
        std::thread other([&] {
            int r = 1;
            if (row.other == Other::closes)
                vezor_dev_close(&x);
            else
                r = vezor_dev_open(&x) == &x;
            other_done.set(r);
        });
        ASSERT_TRUE(gate.wait_held(point));
        gate.release(point);
        std::thread ta = request(&a, got_a);
        join(ta, got_a, "the calling callback's request");
        join(tx, got_x, "the request of the device called");
        join(other, other_done, "the other thread's lifecycle call");
        EXPECT_FALSE(call_ok);
        EXPECT_FALSE(x_gave_up) << "the callback's call waited for the other thread";
        EXPECT_EQ(got_x.get(), 1);
        EXPECT_EQ(got_a.get(), 1);
        EXPECT_EQ(other_done.get(), 1) << "the other thread's reopen failed";
        EXPECT_EQ(x.handler == nullptr, row.other == Other::closes);
        const std::string log = log_text().substr(log0);
        EXPECT_NE(log.find(row.refusal), std::string::npos) << log;
        EXPECT_EQ(log.find("api wait timeout"), std::string::npos) << log;
        end_row(x, a);
    }
}

// A callback that closed its device opens another record of the same sensor
// type: the close, handed to the request, keeps the driver row until that
// request returns, so the open fails and says so; once the request has
// returned the same open works.
TEST_F(CbReplays, AnOpenOfTheSameSensorTypeAfterACallbacksCloseWorksOnceItsRequestReturned)
{
    vezor_dev_t x, y;
    make(x, names_[0], "VZ-T1-ROW");
    make(y, names_[1], "VZ-T1-ROW2", false);
    if (HasFatalFailure())
        return;
    vezor_dev_t *in_cb = &x;
    s_on_frame = [&](vezor_dev_t *dev) {
        vezor_dev_close(dev);
        in_cb = vezor_dev_open(&y);
    };
    Result<int> got;
    std::thread t = request(&x, got);
    join(t, got, "the request");
    EXPECT_EQ(got.get(), 1);
    EXPECT_EQ(in_cb, nullptr);
    EXPECT_EQ(x.handler, nullptr);
    const std::string log = log_text();
    EXPECT_NE(log.find("driver test chip driver still serves a device that is closing"), std::string::npos)
        << log;
    EXPECT_EQ(vezor_dev_open(&y), &y);
    vezor_dev_close(&y);
}

// A replay whose frame callback closes its device, while the replay's
// reader thread applies recorded parameters through the public parameter
// call (at the capture start, a rewind, a seek): the reader never carries
// out the close (it would tear down and join itself); the request's
// thread does, and the record is closed when the request returns.
class ReplayCbClose : public vzt::LibTest {};

TEST_F(ReplayCbClose, TheReaderThreadNeverCarriesOutACloseFromACallback)
{
    vzt::ReplayRec r = vzt::replay_basic(6, 256, 100);
    // Parameter changes recorded between the frames: the reader applies
    // them as it reaches them.
    r.between.push_back({2, vzt::prop_int("VZ_FRAME_FPS", 90)});
    r.between.push_back({4, vzt::prop_int("VZ_FRAME_FPS", 80)});
    std::string name = dir_.file("cb.oni");
    ASSERT_TRUE(vzt::write_replay(name, r));
    vezor_dev_t d = {};
    d.if_info.type = DEV_IF_FILE;
    d.if_info.info.fil.fname = &name[0];
    d.init_flag = 1;
    ASSERT_EQ(vezor_dev_open(&d), &d);
    static std::string *s_log_path;
    std::string log_path = dir_.file("log.txt");
    s_log_path = &log_path;
    vezor_cap_cfg_t cfg = vzt::cap_cfg(8);
    cfg.en_fdev_rewind = 1;
    cfg.on_frame_ready = [](vezor_dev_t *dev, vezor_frame_t *) {
        vezor_dev_close(dev);
        // A seek makes the reader apply the recorded parameters again; on
        // a device that is closing it is refused.
        const size_t before = vzt::count_of(vzt::read_file(*s_log_path), "REP: fps set");
        if (vezor_cap_seek_frame(dev, 0, 0) < 0)
            return;
        const Clock::time_point t0 = Clock::now();
        while (vzt::count_of(vzt::read_file(*s_log_path), "REP: fps set") == before &&
               Clock::now() - t0 < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    ASSERT_TRUE(vezor_cap_config_set(&d, &cfg));
    ASSERT_TRUE(vezor_cap_start(&d));
    std::vector<uint8_t> buf(4096);
    const unsigned me = vzt::this_tid();
    EXPECT_EQ(vezor_cap_get_frames(&d, 3, buf.data(), (uint32_t)buf.size(), nullptr), 1);
    EXPECT_EQ(d.handler, nullptr);
    const std::string log = log_text();
    EXPECT_EQ(vzt::log_tid_of(log, "closing the device as a callback asked"), me) << log;
    if (d.handler)
        vezor_dev_close(&d);
}

} // namespace
