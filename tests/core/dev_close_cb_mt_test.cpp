// A close asked from a frame-ready or error callback: carried out by the
// thread that ran the callback when its request returns (never by another
// caller, nor by the replay reader), the request ending with the frames it
// has; a reopen waits for the teardown; and two callbacks that close each
// other's device never wait for one another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/vz_dev_priv.h"
#include "log_capture.h"
#include "vzt_cap_fixture.h"
#include "vzt_lib_fixture.h"

namespace {

using vzt::CapDev;
using Clock = std::chrono::steady_clock;

// A bound that only a hang reaches.
constexpr auto k_hang = std::chrono::seconds(60);

// A flag one thread raises and others wait for, with the hang bound.
class Flag {
public:
    void raise()
    {
        std::lock_guard<std::mutex> g(m_);
        up_ = true;
        cv_.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, k_hang, [&] { return up_; });
    }
    bool up()
    {
        std::lock_guard<std::mutex> g(m_);
        return up_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool up_ = false;
};

// A thread's result, waited for with the hang bound.
template <class T> class Result {
public:
    void set(T v)
    {
        value_ = v;
        done_.raise();
    }
    bool wait() { return done_.wait(); }
    T get() const { return value_; }

private:
    Flag done_;
    T value_{};
};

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
        vz_dev_set_close_wait_for_test(20, 50); // a close that waits fails fast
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
        vz_dev_set_close_wait_for_test(200, 100);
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

// Two replays on two threads, whose frame callbacks each close the other
// device while both callbacks run: neither close waits for the other's
// request; both requests return their frame, and both devices are closed
// once both have returned.
class CrossClose : public vzt::LibTest {
protected:
    CrossClose() : vzt::LibTest(LOG_LEVEL_INFO) {}
    // A replay of 'product' as a record of the test's own.
    void make(vezor_dev_t &d, std::string &name, const char *product)
    {
        vzt::ReplayRec r = vzt::replay_basic(4, 256, 100);
        r.device[0] = vzt::prop_str("VZ_PRODUCT", product);
        name = dir_.file(std::string(product) + ".oni");
        ASSERT_TRUE(vzt::write_replay(name, r));
        d.if_info.type = DEV_IF_FILE;
        d.if_info.info.fil.fname = &name[0];
        d.init_flag = 1;
        ASSERT_EQ(vezor_dev_open(&d), &d);
        vezor_cap_cfg_t cfg = vzt::cap_cfg(8);
        cfg.on_frame_ready = cross_cb;
        ASSERT_TRUE(vezor_cap_config_set(&d, &cfg));
        ASSERT_TRUE(vezor_cap_start(&d));
    }
    void TearDown() override
    {
        vzt::LibTest::TearDown();
        vz_dev_set_close_wait_for_test(200, 100);
    }

    static void cross_cb(vezor_dev_t *dev, vezor_frame_t *)
    {
        // Both callbacks are running before either closes.
        {
            std::unique_lock<std::mutex> g(s_m);
            if (++s_in == 2)
                s_cv.notify_all();
            s_cv.wait_for(g, k_hang, [] { return s_in >= 2; });
        }
        vezor_dev_close(dev == s_a ? s_b : s_a);
    }
    static std::mutex s_m;
    static std::condition_variable s_cv;
    static int s_in;
    static vezor_dev_t *s_a, *s_b;
    vzt::FakeDrvRows rows_; // a scripted row beside the real TI row
};
std::mutex CrossClose::s_m;
std::condition_variable CrossClose::s_cv;
int CrossClose::s_in = 0;
vezor_dev_t *CrossClose::s_a = nullptr;
vezor_dev_t *CrossClose::s_b = nullptr;

TEST_F(CrossClose, TwoCallbacksClosingEachOthersDeviceNeverWaitForOneAnother)
{
    vz_dev_set_close_wait_for_test(40, 50); // a close that waits fails fast
    vezor_dev_t a = {}, b = {};
    std::string na, nb;
    make(a, na, "VZ-T1-CROSS");
    make(b, nb, "VZ-K0-CROSS");
    if (HasFatalFailure())
        return;
    s_in = 0;
    s_a = &a;
    s_b = &b;
    Result<int> got_a, got_b;
    unsigned tid_a = 0, tid_b = 0;
    auto request = [](vezor_dev_t *d, Result<int> &got, unsigned &tid) {
        tid = vzt::this_tid();
        std::vector<uint8_t> buf(4096);
        got.set(vezor_cap_get_frames(d, 1, buf.data(), (uint32_t)buf.size(), nullptr));
    };
    std::thread ta(request, &a, std::ref(got_a), std::ref(tid_a));
    std::thread tb(request, &b, std::ref(got_b), std::ref(tid_b));
    EXPECT_TRUE(got_a.wait());
    EXPECT_TRUE(got_b.wait());
    ta.join();
    tb.join();
    EXPECT_EQ(got_a.get(), 1);
    EXPECT_EQ(got_b.get(), 1);
    EXPECT_EQ(a.handler, nullptr);
    EXPECT_EQ(b.handler, nullptr);
    const std::string log = log_text();
    EXPECT_EQ(log.find("api wait timeout"), std::string::npos) << log;
    const unsigned t1 = vzt::log_tid_of(log, "closing the device as a callback asked");
    EXPECT_TRUE(t1 == tid_a || t1 == tid_b) << log;
    if (a.handler)
        vezor_dev_close(&a);
    if (b.handler)
        vezor_dev_close(&b);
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
