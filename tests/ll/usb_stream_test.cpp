// USB transport, data side: the bulk IN capture stream delivered to the
// event callback, its faults, unplugging, and bulk OUT, through real libusb
// against the emulated camera.
#include <gtest/gtest.h>

#include <dirent.h>
#include <libusb.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/vz_util.h"
#include "emucam_fixture.h"
#include "usb_timing.h"

namespace {

using emucam::Act;
using emucam::Ep;
using emucam::Fault;
using vzt::Clock;
using vzt::Rate;
using vzt::secs_since;
// What the transport handed to the capture callback.
struct Events {
    std::mutex m;
    std::vector<uint8_t> bytes;
    std::vector<int> errors;
    unsigned zero_len = 0;
    bool stopped = false;
    size_t bytes_after_stop = 0;
    bool count_only = false;
    uint64_t total = 0;

    static void cb(vezor_ll_dev_t *, int evt, void *data, uint32_t len, void *arg)
    {
        auto *e = static_cast<Events *>(arg);
        std::lock_guard<std::mutex> g(e->m);
        if (evt != 0) {
            e->errors.push_back(evt);
            return;
        }
        e->total += len;
        if (len == 0)
            e->zero_len++;
        if (e->stopped)
            e->bytes_after_stop += len;
        if (!e->count_only)
            e->bytes.insert(e->bytes.end(), (uint8_t *)data, (uint8_t *)data + len);
    }
    template <class F> bool wait(F pred, double secs)
    {
        return vzt::poll_until(m, [&] { return pred(*this); }, secs);
    }
};

// A VGA frame of n bytes.
emucam::Frame frame_of(size_t n, uint32_t seed) { return vzt::random_frame(640, 480, n, seed); }

// The frames in a clean stream, by walking its headers (sync word, chunk
// length at 4, frame-boundary bit at 32): the test's own reading of the
// wire, kept apart from the library's reassembler.
std::vector<std::vector<uint8_t>> frames_in(const std::vector<uint8_t> &s)
{
    std::vector<std::vector<uint8_t>> out;
    size_t o = 0;
    while (o + 36 <= s.size()) {
        if (s[o] != 0xFB || s[o + 1] != 0x98)
            break;
        const uint32_t len = vz_rd_u32le(&s[o + 4]);
        const bool boundary = s[o + 32] & 1;
        o += 36;
        if (boundary || out.empty())
            out.emplace_back();
        const size_t n = std::min<size_t>(len, s.size() - o);
        out.back().insert(out.back().end(), s.begin() + (ptrdiff_t)o,
                          s.begin() + (ptrdiff_t)(o + n));
        o += n;
    }
    return out;
}

class UsbStream : public vzt::UsbCamTest {
protected:
    void SetUp() override
    {
        vzt::UsbCamTest::SetUp();
        cam_ = &add_camera();
        cam_->record_bulk_in(true);
        ll_ = open_first();
        ASSERT_TRUE(ll_);
    }
    void queue(const emucam::Frame &f)
    {
        cam_->with([&](emucam::Camera &c) { c.queue_frame(f); });
    }
    // Waits until the camera sent everything queued and the callback had it all.
    bool settle(double secs)
    {
        if (!cam_->wait_until([](emucam::Camera &c) { return c.stream_drained(); }, secs))
            return false;
        const size_t total = cam_->bulk_in_log().size();
        return ev_.wait([&](Events &e) { return e.bytes.size() >= total; }, secs);
    }

    emucam::UsbCamera *cam_ = nullptr;
    vezor_ll_dev_t *ll_ = nullptr;
    Events ev_;
};

TEST_F(UsbStream, FramesArriveByteExactAndStopIsQuiet)
{
    cam_->with([](emucam::Camera &c) {
        c.set_checksum(true);
        c.set_chunk_max(65536);
    });
    // a VGA 16-bit frame, a small one, one that fills a transfer exactly
    // with its header, and one spanning transfers
    const size_t sizes[] = {640 * 480 * 2, 1000, 153600 - 36, 200000};
    for (size_t i = 0; i < 4; i++)
        queue(frame_of(sizes[i], (uint32_t)i));
    ASSERT_TRUE(usb_ll_ops.cap_start(ll_, 0, Events::cb, &ev_));
    ASSERT_TRUE(settle(5));

    EXPECT_EQ(cam_->stats().bulk_in_max_pending, 16u);
    {
        std::lock_guard<std::mutex> g(ev_.m);
        EXPECT_TRUE(ev_.bytes == cam_->bulk_in_log()) << "every byte, once, in order";
        const auto frames = frames_in(ev_.bytes);
        const auto want = cam_->with([](emucam::Camera &c) { return c.sent(); });
        ASSERT_EQ(frames.size(), want.size());
        for (size_t i = 0; i < frames.size(); i++)
            EXPECT_TRUE(frames[i] == want[i].data) << "frame " << i;
        EXPECT_TRUE(ev_.errors.empty());
        ev_.stopped = true;
    }

    ASSERT_TRUE(usb_ll_ops.cap_stop(ll_));
    EXPECT_EQ(cam_->with([](emucam::Camera &c) { return c.stops(); }), 1u);
    // the cancelled transfers come back as empty data events, and none is
    // submitted again
    EXPECT_TRUE(ev_.wait([](Events &e) { return e.zero_len >= 16; }, 60));
    usleep(200000);
    EXPECT_EQ(cam_->stats().bulk_in_pending, 0u);
    {
        std::lock_guard<std::mutex> g(ev_.m);
        EXPECT_EQ(ev_.bytes_after_stop, 0u);
        EXPECT_TRUE(ev_.errors.empty());
        ev_.bytes.clear();
    }

    // and capture starts again
    queue(frame_of(5000, 9));
    ASSERT_TRUE(usb_ll_ops.cap_start(ll_, 7, Events::cb, &ev_));
    EXPECT_EQ(cam_->with([](emucam::Camera &c) { return c.start_arg(); }), 7u);
    EXPECT_TRUE(ev_.wait([](Events &e) { return e.bytes.size() == 5036; }, 60));
}

TEST_F(UsbStream, RefusedStartCancelsItsTransfers)
{
    cam_->with([](emucam::Camera &c) { c.fail_next("no sensor"); });
    EXPECT_FALSE(usb_ll_ops.cap_start(ll_, 0, Events::cb, &ev_));
    EXPECT_NE(log_text().find("vezor_ll_cap_start failed"), std::string::npos);
    const auto t0 = Clock::now();
    while (cam_->stats().bulk_in_pending && secs_since(t0) < 60)
        usleep(2000);
    const unsigned submits = cam_->stats().submits;
    usleep(200000);
    EXPECT_EQ(cam_->stats().bulk_in_pending, 0u);
    EXPECT_EQ(cam_->stats().submits, submits) << "nothing submitted again";
}

TEST_F(UsbStream, TransferFaultsBecomeCaptureEvents)
{
    ASSERT_TRUE(usb_ll_ops.cap_start(ll_, 0, Events::cb, &ev_));
    const unsigned halts0 = cam_->stats().clear_halts;
    const struct {
        int line;
        Fault fault;
        int evt; // expected event, 0 for data
    } rows[] = {
        {__LINE__, {Ep::BulkIn, Act::Stall}, VEZOR_ERR_CAP_STALL},
        {__LINE__, {Ep::BulkIn, Act::Overflow}, VEZOR_ERR_CAP_UNKNOWN},
        {__LINE__, {Ep::BulkIn, Act::Garbage, 0, 1000}, 0},
        {__LINE__, {Ep::BulkIn, Act::Short, 0, 100}, 0},
    };
    for (const auto &r : rows) {
        {
            std::lock_guard<std::mutex> g(ev_.m);
            ev_.errors.clear();
        }
        cam_->inject(r.fault);
        queue(frame_of(30000, 1));
        ASSERT_TRUE(settle(3)) << "line " << r.line;
        std::lock_guard<std::mutex> g(ev_.m);
        if (r.evt)
            EXPECT_EQ(ev_.errors, std::vector<int>{r.evt}) << "line " << r.line;
        else
            EXPECT_TRUE(ev_.errors.empty()) << "line " << r.line;
    }
    // garbage and short transfers reach the callback as they came
    std::lock_guard<std::mutex> g(ev_.m);
    EXPECT_TRUE(ev_.bytes == cam_->bulk_in_log());
    EXPECT_EQ(cam_->stats().clear_halts, halts0 + 1) << "the stalled endpoint is cleared";
}

TEST_F(UsbStream, SilentTransferTimesOutAsMinusFive)
{
    // The camera holds one bulk IN transfer and sends nothing: every one of
    // the transfers in flight times out, and the transport reports each time-out
    // once, as -5, and resubmits it. (The device layer counts these events and
    // turns more than 32 of them into one pending -5, reported once.) So the
    // first round is exactly USB_LL_XFER_CNT events of -5, no sooner than the
    // transfer time-out; the next round is another time-out away.
    cam_->inject({Ep::BulkIn, Act::Hold});
    const auto t0 = Clock::now();
    ASSERT_TRUE(usb_ll_ops.cap_start(ll_, 0, Events::cb, &ev_));
    std::vector<int> first_round;
    double s = 0;
    ASSERT_TRUE(ev_.wait(
        [&](Events &e) {
            if (e.errors.size() < USB_LL_XFER_CNT)
                return false;
            s = secs_since(t0);
            first_round.assign(e.errors.begin(), e.errors.begin() + USB_LL_XFER_CNT);
            return true;
        },
        120));
    EXPECT_GE(s, 8.4);
    EXPECT_EQ(first_round, std::vector<int>(USB_LL_XFER_CNT, VEZOR_ERR_CAP_TIMEOUT));
    const auto t1 = Clock::now();
    while (cam_->stats().bulk_in_pending < USB_LL_XFER_CNT && secs_since(t1) < 60)
        usleep(2000);
    EXPECT_EQ(cam_->stats().bulk_in_pending, (unsigned)USB_LL_XFER_CNT) << "resubmitted";
}

TEST_F(UsbStream, UnplugMidStreamEndsCaptureWithAnError)
{
    cam_->record_bulk_in(false);
    ev_.count_only = true;
    cam_->with([](emucam::Camera &c) {
        c.queue_frame(frame_of(614400, 3));
        c.set_repeat(true);
    });
    ASSERT_TRUE(usb_ll_ops.cap_start(ll_, 0, Events::cb, &ev_));
    ASSERT_TRUE(ev_.wait([](Events &e) { return e.total > 2000000; }, 60));
    cam_->unplug();
    ASSERT_TRUE(ev_.wait([](Events &e) { return !e.errors.empty(); }, 60));
    {
        std::lock_guard<std::mutex> g(ev_.m);
        for (int e : ev_.errors)
            EXPECT_EQ(e, VEZOR_ERR_CAP_UNKNOWN);
    }
    // commands fail at once (not at the fixture's raised 60 s control
    // bound), and close returns
    vezor_ll_param_item_t it = {};
    auto t0 = Clock::now();
    EXPECT_FALSE(usb_ll_ops.param_get(ll_, &it, 1));
    EXPECT_FALSE(usb_ll_ops.cap_stop(ll_));
    EXPECT_LT(secs_since(t0), 30.0);
    t0 = Clock::now();
    usb_ll_ops.dev_close(ll_);
    EXPECT_LT(secs_since(t0), 30.0);
    EXPECT_EQ(ll_->priv, nullptr);
}

TEST_F(UsbStream, BulkOutEndsWithinItsBound)
{
    std::vector<uint8_t> block(65536);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = (uint8_t)(i * 7);
    const int n = (int)block.size();
    const struct {
        int line;
        bool faulty;
        Fault fault;
        int want;
        double min_s, max_s;
    } rows[] = {
        {__LINE__, false, {Ep::BulkOut, Act::Stall}, n, 0, 30},
        {__LINE__, true, {Ep::BulkOut, Act::Short, 0, 100}, n - 100, 0, 30},
        {__LINE__, true, {Ep::BulkOut, Act::Stall}, LIBUSB_ERROR_PIPE, 0, 30},
        {__LINE__, true, {Ep::BulkOut, Act::Overflow}, LIBUSB_ERROR_OVERFLOW, 0, 30},
        // never completed: the transfer's own time-out ends it, long before
        // the fixture's raised 60 s bound would
        {__LINE__, true, {Ep::BulkOut, Act::Hold}, LIBUSB_ERROR_TIMEOUT, 8.4, 50},
    };
    for (const auto &r : rows) {
        if (r.faulty)
            cam_->inject(r.fault);
        const auto t0 = Clock::now();
        EXPECT_EQ(usb_ll_ops.tx_data(ll_, block.data(), (uint32_t)n), r.want) << "line " << r.line;
        const double s = secs_since(t0);
        EXPECT_GE(s, r.min_s) << "line " << r.line;
        EXPECT_LT(s, r.max_s) << "line " << r.line;
    }
    const std::vector<uint8_t> got =
        cam_->with([](emucam::Camera &c) { return c.bulk_out_bytes(); });
    ASSERT_GE(got.size(), block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), got.begin()));
}

// The peer: the leanest libusb consumer of the same stream, 16 transfers
// resubmitted from their completions and an event thread of its own.
struct PeerLoop {
    libusb_context *ctx = nullptr;
    libusb_device_handle *h = nullptr;
    libusb_transfer *t[16] = {};
    std::vector<uint8_t> buf[16];
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    int done = 0;

    static void LIBUSB_CALL cb(libusb_transfer *x)
    {
        auto *self = static_cast<PeerLoop *>(x->user_data);
        self->bytes += (uint64_t)x->actual_length;
        if (!self->stop && libusb_submit_transfer(x) == 0)
            return;
        self->done++;
    }
    bool start()
    {
        if (libusb_init(&ctx) != 0)
            return false;
        h = libusb_open_device_with_vid_pid(ctx, emucam::kEmuVid, emucam::kEmuPid);
        if (!h || libusb_claim_interface(h, 0) != 0)
            return false;
        uint8_t arg[4] = {}, st[60];
        if (libusb_control_transfer(h, 0x22, 0xC2, 4, 0, arg, 4, 1000) != 4 ||
            libusb_control_transfer(h, 0xA2, 0xB0, 0, 0, st, 60, 1000) != 60)
            return false;
        for (int i = 0; i < 16; i++) {
            buf[i].resize(153600);
            t[i] = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t[i], h, 0x81, buf[i].data(), 153600, cb, this, 8500);
            if (libusb_submit_transfer(t[i]) != 0)
                return false;
        }
        return true;
    }
    void run(double secs) // on its own named thread, as the transport's
    {
        prctl(PR_SET_NAME, "PeerEvtLoop", 0, 0, 0);
        const auto t0 = Clock::now();
        while (secs_since(t0) < secs) {
            timeval tv = {0, 100000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        stop = true;
        for (int i = 0; i < 16; i++)
            libusb_cancel_transfer(t[i]);
        while (done < 16) {
            timeval tv = {0, 100000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
    }
    ~PeerLoop()
    {
        for (auto *x : t)
            libusb_free_transfer(x);
        if (h)
            libusb_close(h);
        if (ctx)
            libusb_exit(ctx);
    }
};

// Reports, does not judge: the sustained rate of VGA frames through libusb
// and the transport, and what the transport's event thread costs per MB,
// beside the leanest plain libusb loop on the same emulated camera.
TEST_F(UsbStream, ReportsStreamingRateAndEventThreadCost)
{
    cam_->record_bulk_in(false);
    ev_.count_only = true;
    cam_->with([](emucam::Camera &c) {
        c.queue_frame(frame_of(640 * 480 * 2, 5));
        c.set_repeat(true);
    });
    ASSERT_TRUE(usb_ll_ops.cap_start(ll_, 0, Events::cb, &ev_));
    usleep(200000);
    const Rate ours = vzt::measure("LLUSBEvtLoop", 2.0, [&] {
        std::lock_guard<std::mutex> g(ev_.m);
        return ev_.total;
    });
    ASSERT_TRUE(usb_ll_ops.cap_stop(ll_));
    usb_ll_ops.dev_close(ll_);

    PeerLoop peer;
    ASSERT_TRUE(peer.start());
    std::thread loop([&] { peer.run(2.4); });
    usleep(200000);
    const Rate base = vzt::measure("PeerEvtLoop", 2.0, [&] { return peer.bytes.load(); });
    loop.join();

    printf("[ report ] VGA 16-bit frames, link emulated at %.0f MB/s\n"
           "[ report ] transport: %6.1f MB/s (%.0f frames/s), event thread %.2f ms CPU per MB\n"
           "[ report ] plain libusb loop: %6.1f MB/s, event thread %.2f ms CPU per MB\n"
           "[ report ] transport / plain: rate %.2f, CPU per MB %.2f\n",
           cam_->spec().rate / 1e6, ours.mbps, ours.mbps * 1e6 / 614436.0, ours.cpu_ms_per_mb,
           base.mbps, base.cpu_ms_per_mb, base.mbps > 0 ? ours.mbps / base.mbps : 0.0,
           base.cpu_ms_per_mb > 0 ? ours.cpu_ms_per_mb / base.cpu_ms_per_mb : 0.0);
    RecordProperty("transport_MBps", std::to_string(ours.mbps));
    RecordProperty("plain_libusb_MBps", std::to_string(base.mbps));
    EXPECT_GT(ours.mbps, 0);
}

} // namespace
