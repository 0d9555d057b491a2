// The capture path over the USB transport, through the public calls: frames
// the emulated camera streams come back from vezor_cap_get_frames and the
// frame-ready callback byte for byte with their frame information; stop is
// quiet; transfer faults end capture with their codes; unplugging wakes a
// waiting caller and close still returns. Real libusb against the emulated
// camera; the chip driver is the scripted test driver (its frame
// information comes straight from the stream's descriptor).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "emucam_fixture.h"
#include "usb_timing.h"
#include "vezor.h"

namespace {

using emucam::Act;
using emucam::Ep;
using emucam::Fault;
using vzt::Clock;
using vzt::Rate;
using vzt::secs_since;


// What reached the application's callbacks (on the caller's thread).
struct Seen {
    std::mutex m;
    std::vector<vezor_frame_info_t> infos;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int> errors;
    bool keep_bytes = true;
    uint64_t bytes = 0;
    size_t count = 0;

    static Seen *of(vezor_dev_t *d) { return static_cast<Seen *>(d->user_data0); }
    static void on_frame(vezor_dev_t *d, vezor_frame_t *f)
    {
        Seen *s = of(d);
        std::lock_guard<std::mutex> g(s->m);
        s->bytes += f->frame_info.frame_size;
        s->count++;
        if (!s->keep_bytes)
            return;
        s->infos.push_back(f->frame_info);
        const uint8_t *b = static_cast<const uint8_t *>(f->frame_data);
        s->frames.emplace_back(b, b + f->frame_info.frame_size);
    }
    static bool on_error(vezor_dev_t *d, int err, void *)
    {
        Seen *s = of(d);
        std::lock_guard<std::mutex> g(s->m);
        s->errors.push_back(err);
        return true;
    }
    size_t n_frames()
    {
        std::lock_guard<std::mutex> g(m);
        return count;
    }
};

class UsbCap : public vzt::UsbDevTest {
protected:
    void before_open() override { dev_.user_data0 = &seen_; }
    void configure(bool on_frame, bool on_error)
    {
        vezor_cap_cfg_t cfg = {};
        cfg.cache_frames_cnt = 10;
        cfg.on_frame_ready = on_frame ? Seen::on_frame : nullptr;
        cfg.on_error = on_error ? Seen::on_error : nullptr;
        ASSERT_TRUE(vezor_cap_config_set(&dev_, &cfg));
    }
    std::vector<emucam::SentFrame> sent()
    {
        return cam_->with([](emucam::Camera &c) { return c.sent(); });
    }

    Seen seen_;
};

TEST_F(UsbCap, FramesComeBackByteExactAndStopIsQuiet)
{
    configure(true, true);
    // VGA 16-bit; small; one chunk short of a bulk transfer with its header;
    // one spanning transfers. Headers every 64 KiB with data checksums, at a
    // frame rate that makes the caller wait.
    const struct {
        uint16_t w, h;
        size_t n;
    } shapes[] = {{640, 480, 614400}, {20, 25, 1000}, {320, 240, 153564}, {400, 250, 200000}};
    cam_->with([&](emucam::Camera &c) {
        c.set_checksum(true);
        c.set_chunk_max(65536);
        c.set_fps(40);
        for (uint32_t k = 0; k < 8; k++)
            c.queue_frame(vzt::random_frame(shapes[k % 4].w, shapes[k % 4].h, shapes[k % 4].n, k));
    });
    ASSERT_TRUE(vezor_cap_start(&dev_));
    EXPECT_TRUE(vezor_cap_is_ongoing(&dev_));

    std::vector<uint8_t> buf(2 * 614400);
    size_t got = 0;
    const auto t0 = Clock::now();
    while (got < 8 && secs_since(t0) < 10) {
        const size_t before = seen_.n_frames();
        vezor_frame_t fr;
        const int r = vezor_cap_get_frames(&dev_, 2, buf.data(), (uint32_t)buf.size(), &fr);
        ASSERT_GE(r, 0);
        std::lock_guard<std::mutex> g(seen_.m);
        // the callback saw the buffer's frames first, in order, then any
        // drained beyond the request
        ASSERT_GE(seen_.frames.size(), before + (size_t)r);
        size_t off = 0;
        for (int i = 0; i < r; i++) {
            const std::vector<uint8_t> &f = seen_.frames[before + (size_t)i];
            ASSERT_LE(off + f.size(), buf.size());
            EXPECT_TRUE(std::equal(f.begin(), f.end(), buf.begin() + (ptrdiff_t)off))
                << "frame " << before + (size_t)i << " in the caller's buffer";
            off += f.size();
        }
        if (r > 0) {
            EXPECT_EQ(fr.frame_info.frame_idx, seen_.infos[before].frame_idx);
            EXPECT_EQ(fr.frame_data, nullptr);
        }
        got = seen_.frames.size();
    }
    const std::vector<emucam::SentFrame> want = sent();
    {
        std::lock_guard<std::mutex> g(seen_.m);
        ASSERT_EQ(seen_.frames.size(), 8u);
        ASSERT_EQ(want.size(), 8u);
        for (size_t k = 0; k < 8; k++) {
            const vezor_frame_info_t &fi = seen_.infos[k];
            EXPECT_TRUE(seen_.frames[k] == want[k].data) << "frame " << k;
            EXPECT_EQ(fi.frame_idx, want[k].index) << "frame " << k;
            EXPECT_EQ(fi.frame_format, 3u) << "frame " << k;
            EXPECT_EQ(fi.frame_size, shapes[k % 4].n) << "frame " << k;
            EXPECT_EQ(fi.width, shapes[k % 4].w) << "frame " << k;
            EXPECT_EQ(fi.height, shapes[k % 4].h) << "frame " << k;
        }
        EXPECT_TRUE(seen_.errors.empty());
    }

    // Stop: the camera is told, the cancelled transfers come back empty,
    // and nothing of that reaches the application.
    ASSERT_TRUE(vezor_cap_stop(&dev_));
    EXPECT_EQ(cam_->with([](emucam::Camera &c) { return c.stops(); }), 2u)
        << "one stop before the start, one now";
    const auto t1 = Clock::now();
    while (cam_->stats().bulk_in_pending && secs_since(t1) < 60)
        usleep(2000);
    usleep(100000);
    EXPECT_EQ(cam_->stats().bulk_in_pending, 0u);
    EXPECT_FALSE(vezor_cap_is_ongoing(&dev_));
    EXPECT_EQ(vezor_cap_get_frames(&dev_, 1, buf.data(), (uint32_t)buf.size(), nullptr),
              VEZOR_ERR_CAP_WRONG_STATE);
    EXPECT_EQ(vezor_cap_get_frame(&dev_, buf.data(), (uint32_t)buf.size(), nullptr),
              VEZOR_ERR_CAP_WRONG_STATE);
    {
        std::lock_guard<std::mutex> g(seen_.m);
        EXPECT_EQ(seen_.frames.size(), 8u);
        EXPECT_TRUE(seen_.errors.empty());
    }

    // and capture starts again straight away, frames as exact as before
    cam_->with([](emucam::Camera &c) { c.queue_frame(vzt::random_frame(640, 480, 614400, 99)); });
    ASSERT_TRUE(vezor_cap_start(&dev_));
    vezor_frame_t fr;
    ASSERT_EQ(vezor_cap_get_frames(&dev_, 1, buf.data(), (uint32_t)buf.size(), &fr), 1);
    EXPECT_EQ(fr.frame_info.frame_idx, 0u) << "the camera counts from 0 at each start";
    const std::vector<emucam::SentFrame> again = sent();
    ASSERT_EQ(again.size(), 9u);
    EXPECT_TRUE(std::equal(again[8].data.begin(), again[8].data.end(), buf.begin()));
    ASSERT_TRUE(vezor_cap_stop(&dev_));
}

// Transfer faults that end a capture: the waiting caller gets the code.
TEST_F(UsbCap, TransferFaultsEndCaptureWithTheirCodes)
{
    configure(false, false);
    std::vector<uint8_t> buf(65536);
    const struct {
        int line;
        Fault fault;
        int want;
        double min_s, max_s;
    } rows[] = {
        // 16 stalls in a row are borne; the 17th ends capture
        {__LINE__, {Ep::BulkIn, Act::Stall, 0, 0, 17}, VEZOR_ERR_CAP_STALL, 0, 5},
        // babble is no code of its own: any other failure
        {__LINE__, {Ep::BulkIn, Act::Overflow}, VEZOR_ERR_CAP_UNKNOWN, 0, 5},
        // a camera that sends nothing: 16 transfers time out together every
        // 8.5 s, and the 33rd time-out ends capture (the third round)
        {__LINE__, {Ep::BulkIn, Act::Hold, 0, 0, -1}, VEZOR_ERR_CAP_TIMEOUT, 25, 32},
    };
    for (const auto &r : rows) {
        cam_->clear_faults();
        cam_->inject(r.fault);
        const auto t0 = Clock::now();
        ASSERT_TRUE(vezor_cap_start(&dev_)) << "line " << r.line;
        int res = 0;
        while (res >= 0 && secs_since(t0) < r.max_s)
            res = vezor_cap_get_frames(&dev_, 1, buf.data(), (uint32_t)buf.size(), nullptr);
        const double s = secs_since(t0);
        EXPECT_EQ(res, r.want) << "line " << r.line;
        EXPECT_GE(s, r.min_s) << "line " << r.line;
        EXPECT_FALSE(vezor_cap_is_ongoing(&dev_)) << "line " << r.line;
        // reported once; the stopped capture then only times out quietly
        EXPECT_EQ(vezor_cap_get_frame(&dev_, buf.data(), (uint32_t)buf.size(), nullptr), 0)
            << "line " << r.line;
        cam_->clear_faults();
        EXPECT_TRUE(vezor_cap_stop(&dev_)) << "line " << r.line;
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("trans stall -> stop"), std::string::npos);
    EXPECT_NE(log.find("trans timeout -> stop"), std::string::npos);
}

TEST_F(UsbCap, UnplugWakesTheWaitingCallerAndCloseReturns)
{
    configure(true, false);
    seen_.keep_bytes = false;
    // The camera says one frame a second and sends one every two: after the
    // first, the caller waits for more. Its time-out, 30 x (1000 + 100) ms +
    // 2 s, is the only other way its wait can end, and a bound only a hang
    // reaches.
    const uint32_t fps = 1, want = 30;
    const double own_timeout_s = (1.0 + 0.1) * want + 2.0;
    cam_->with([&](emucam::Camera &c) {
        c.set_param(PARAM_FRAME_RATE, &fps, 4);
        c.queue_frame(vzt::random_frame(640, 480, 614400, 7));
        c.set_repeat(true);
        c.set_fps(0.5);
    });
    ASSERT_TRUE(vezor_cap_start(&dev_));
    std::vector<uint8_t> buf(want * 614400);
    std::atomic<int> result{1000};
    std::atomic<bool> returned{false};
    Clock::time_point asked, back;
    std::thread waiter([&] {
        asked = Clock::now();
        result = vezor_cap_get_frames(&dev_, want, buf.data(), (uint32_t)buf.size(), nullptr);
        back = Clock::now();
        returned = true;
    });
    const auto t0 = Clock::now();
    while (seen_.n_frames() == 0 && secs_since(t0) < 60)
        usleep(2000);
    {
        std::lock_guard<std::mutex> g(seen_.m);
        ASSERT_GE(seen_.count, 1u);
        EXPECT_EQ(seen_.bytes, 614400u * seen_.count) << "whole frames came";
    }
    EXPECT_FALSE(returned.load()) << "the caller waits on";
    cam_->unplug();
    waiter.join();
    EXPECT_LT(std::chrono::duration<double>(back - asked).count(), own_timeout_s)
        << "woken by the end of capture, not by its time-out";
    // the frames in hand are delivered; the error follows with the next call
    EXPECT_EQ((size_t)result.load(), seen_.n_frames());
    EXPECT_GE(result.load(), 1);
    EXPECT_EQ(vezor_cap_get_frames(&dev_, 1, buf.data(), (uint32_t)buf.size(), nullptr),
              VEZOR_ERR_CAP_UNKNOWN);
    EXPECT_FALSE(vezor_cap_is_ongoing(&dev_));

    const auto t1 = Clock::now();
    EXPECT_FALSE(vezor_cap_stop(&dev_)) << "the camera is gone";
    vezor_dev_close(&dev_);
    EXPECT_LT(secs_since(t1), 30.0) << "nothing waited for the raised control bound";
    EXPECT_EQ(dev_.handler, nullptr);
}

Rate median(std::vector<Rate> v)
{
    std::sort(v.begin(), v.end(), [](const Rate &a, const Rate &b) { return a.mbps < b.mbps; });
    Rate r = v[v.size() / 2];
    std::sort(v.begin(), v.end(),
              [](const Rate &a, const Rate &b) { return a.cpu_ms_per_mb < b.cpu_ms_per_mb; });
    r.cpu_ms_per_mb = v[v.size() / 2].cpu_ms_per_mb;
    return r;
}

// Reports, does not judge: VGA frames through libusb, the transport, the
// reassembler and vezor_cap_get_frames into the caller's buffer, with the
// event thread's CPU per MB; beside the transport alone on the same camera
// (its event thread only hands the bytes to a counting callback). The
// difference is the capture path's share on the event thread. Rounds of the
// two alternate and the medians are reported, as the emulator's own speed
// follows the machine's load.
TEST_F(UsbCap, ReportsCaptureRateAndEventThreadCost)
{
    vezor_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_WARN, LOG_LEVEL_NONE);
    const size_t frame = 640 * 480 * 2;
    cam_->with([&](emucam::Camera &c) {
        c.queue_frame(vzt::random_frame(640, 480, frame, 5));
        c.set_repeat(true);
    });
    std::vector<uint8_t> buf(frame);
    int bad = 0;
    uint64_t frames = 0;
    std::vector<Rate> caps, raws;
    for (int round = 0; round < 3; round++) {
        if (!dev_.handler) {
            ASSERT_EQ(vezor_dev_open(&dev_), &dev_);
        }
        configure(false, false);
        ASSERT_TRUE(vezor_cap_start(&dev_));
        uint64_t delivered = 0;
        auto get = [&] {
            const int r = vezor_cap_get_frames(&dev_, 1, buf.data(), (uint32_t)buf.size(), nullptr);
            if (r > 0)
                delivered += (uint64_t)r * frame, frames += (uint64_t)r;
            else
                bad++;
        };
        for (int i = 0; i < 10; i++)
            get();
        caps.push_back(vzt::measure("LLUSBEvtLoop", 1.0, [&] { return delivered; }, get));
        ASSERT_TRUE(vezor_cap_stop(&dev_));
        vezor_dev_close(&dev_);

        vezor_ll_dev_t *ll = open_first();
        ASSERT_TRUE(ll);
        std::atomic<uint64_t> bytes{0};
        ASSERT_TRUE(usb_ll_ops.cap_start(
            ll, 0,
            [](vezor_ll_dev_t *, int evt, void *, uint32_t len, void *arg) {
                if (evt == 0)
                    *static_cast<std::atomic<uint64_t> *>(arg) += len;
            },
            &bytes));
        usleep(100000);
        raws.push_back(vzt::measure("LLUSBEvtLoop", 1.0, [&] { return bytes.load(); }, [] { usleep(10000); }));
        usb_ll_ops.cap_stop(ll);
        usb_ll_ops.dev_close(ll);
    }
    const Rate cap = median(caps), raw = median(raws);

    printf("[ report ] VGA 16-bit frames, link emulated at %.0f MB/s, medians of 3 rounds\n"
           "[ report ] capture path: %6.1f MB/s (%.0f frames/s), event thread %.2f ms CPU per MB\n"
           "[ report ] transport alone: %6.1f MB/s, event thread %.2f ms CPU per MB\n"
           "[ report ] capture / transport: rate %.2f, event-thread CPU per MB %.2f\n",
           cam_->spec().rate / 1e6, cap.mbps, cap.mbps * 1e6 / (double)frame, cap.cpu_ms_per_mb,
           raw.mbps, raw.cpu_ms_per_mb, raw.mbps > 0 ? cap.mbps / raw.mbps : 0.0,
           raw.cpu_ms_per_mb > 0 ? cap.cpu_ms_per_mb / raw.cpu_ms_per_mb : 0.0);
    // A loaded machine slows the emulator and the requests alike: the rates
    // and the requests that came back without a frame are reported, not
    // judged. That frames arrive at all is the test's only check.
    printf("[ report ] requests without a frame: %d\n", bad);
    RecordProperty("capture_MBps", std::to_string(cap.mbps));
    RecordProperty("capture_evt_ms_per_MB", std::to_string(cap.cpu_ms_per_mb));
    RecordProperty("transport_MBps", std::to_string(raw.mbps));
    RecordProperty("transport_evt_ms_per_MB", std::to_string(raw.cpu_ms_per_mb));
    RecordProperty("requests_without_frame", std::to_string(bad));
    EXPECT_GT(frames, 0u);
}

} // namespace
