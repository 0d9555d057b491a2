// Capture recording: files written by a capture read back with the
// recording reader and checked with the independent record walker.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/vz_util.h"
#include "core/vz_priv.h"
#include "ll/vz_file_ll.h"
#include "oni_walk.h"
#include "rec_read_back.h"
#include "record/vz_oni.h"
#include "vz_test_util.h"
#include "vzt_cap_fixture.h"
#include "log_capture.h"

namespace {

using vzt::CapDev;

using vzt::Prop;
using vzt::ReadBack;
using vzt::read_back;

// True when stat succeeds; used to show that a capture left no file behind.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A capture device whose camera answers the state a recording stores.
struct RecDev : CapDev {
    // Declared before file and prefix, whose initializers read its path, so it is constructed
    // first.
    vzt::TempDir dir;
    std::string file = dir.path() + "/rec.oni";
    // Directory prefix, ending in a slash, that the constructor hands to the device as expath.
    std::string prefix = dir.path() + "/";
    // Byte size of every delivered frame, and the frame length checked on read-back.
    static constexpr uint32_t F = 6000;
    // Modulation frequency the camera answers. Every recorded frequency record and the replay
    // transport's answer must equal it.
    static constexpr uint32_t k_freq = 60000000;
    // Rows 20-69, columns 10-109, no binning, a frame size limit.
    static std::string k_roi()
    {
        // Only the first 13 bytes of the record are kept. That is the same length the camera
        // answer carries and the recording is compared against.
        vezor_param_roi_t r = {20, 69, 10, 109, 0, 0x01020304};
        return std::string(reinterpret_cast<const char *>(&r), 13);
    }

    // Queues the camera answers the recording asks for when it stores device and stream state.
    RecDev()
    {
        d.expath = &prefix[0];
        auto &a = cam().answers;
        a.push_back(vzt::answer_u32(PARAM_FRAME_RATE, 25));
        a.push_back(vzt::answer_u32(PARAM_MOD_FREQ, k_freq));
        // Single-frequency mode: the first dual frequency is 0.
        a.push_back(vzt::answer_u32(PARAM_DUAL_MOD_FREQ, 0, 0, 8));
        a.push_back(vzt::answer_u32(PARAM_INTG_TIME, 700));
        a.push_back(vzt::answer_u32(PARAM_HDR_INTG_TIME, 0));
        // The region does not fit a 32-bit answer, so its 13 raw bytes are copied in by hand.
        vezor_ll_param_item_t roi = {};
        roi.param_id = PARAM_ROI;
        roi.param_val_len = 13;
        std::memcpy(roi.param_val.raw, k_roi().data(), 13);
        a.push_back(roi);
    }
    // Absolute calibration file name from the device, or an empty string when that lookup fails.
    std::string calib_path()
    {
        char buf[512];
        return vz_priv_get_param_absolute_name(&d, buf, sizeof buf) ? buf : "";
    }
    // Sets the save switches, then starts. The && skips the start when the configuration is
    // refused, and either failure yields false.
    bool start(uint8_t replay, uint8_t manual, uint8_t dist = 0, uint8_t gray = 0)
    {
        vezor_cap_cfg_t cfg = {};
        cfg.cache_frames_cnt = 10;
        cfg.fname_replay = &file[0];
        cfg.en_save_replay = replay;
        cfg.en_save_manually = manual;
        cfg.en_save_dist_u16 = dist;
        cfg.en_save_gray_u16 = gray;
        return vezor_cap_config_set(&d, &cfg) && vezor_cap_start(&d);
    }
    // n frames through the camera into one request; their bytes.
    std::vector<uint8_t> deliver(int n, uint16_t first, vezor_frame_t *fr)
    {
        // Waiting for idle makes all n frames ready before the single request, so the request must
        // return exactly n.
        vzt::cap_push_frames(n, F, first, 40, 75);
        vzt::cap_wait_idle();
        std::vector<uint8_t> buf((size_t)n * F);
        int got = vezor_cap_get_frames(&d, (uint32_t)n, buf.data(), (uint32_t)buf.size(), fr);
        EXPECT_EQ(got, n);
        return buf;
    }
};

// Expected frame pattern as a string, for direct comparison with read-back values.
std::string frame_str(uint16_t idx, uint32_t n)
{
    std::string s(n, '\0');
    for (uint32_t i = 0; i < n; i++)
        s[i] = (char)vzt::frame_byte(idx, i);
    return s;
}

TEST(CapRec, AutomaticRecordingHoldsStateCalibrationAndFramesByteExact)
{
    RecDev c;
    ASSERT_TRUE(c.open);
    // A calibration file above one piece: two pieces of 524288 and 75712.
    std::string calib(600000, '\0');
    // The pattern changes along the file, so swapped or truncated pieces fail the comparison.
    for (size_t i = 0; i < calib.size(); i++)
        calib[i] = (char)(i * 13 + (i >> 11));
    // Written before the start, so the file is there when the recording is created.
    std::ofstream(c.calib_path(), std::ios::binary) << calib;

    ASSERT_TRUE(c.start(1, 0));
    vezor_frame_t fr;
    // Two requests make two batches: frames 0-2, then frames 3-4.
    c.deliver(3, 0, &fr);
    c.deliver(2, 3, &fr);
    // Stopping ends the recording, so the file is complete before it is read back.
    ASSERT_TRUE(vezor_cap_stop(&c.d));

    ReadBack rb = read_back(c.file);
    ASSERT_TRUE(rb.opened);
    // Exactly these two streams, in this order.
    EXPECT_EQ(rb.stream_names, (std::vector<std::string>{"Device", "VZ_REPLAY"}));

    // Device state.
    const Prop *ver = rb.last("Device", "VZ_REP_VER");
    ASSERT_TRUE(ver);
    double v = 0;
    // The version value is an 8-byte real.
    std::memcpy(&v, ver->value.data(), 8);
    EXPECT_EQ(ver->kind, ONI_PROP_REAL);
    EXPECT_EQ(v, 1.0);
    ASSERT_TRUE(rb.last("Device", "VZ_VENDOR") && rb.last("Device", "VZ_PRODUCT") &&
                rb.last("Device", "VZ_SERIAL"));
    EXPECT_EQ(rb.last("Device", "VZ_VENDOR")->value, std::string(c.d.vendor));
    EXPECT_EQ(rb.last("Device", "VZ_PRODUCT")->value, std::string(c.d.product));
    EXPECT_EQ(rb.last("Device", "VZ_SERIAL")->value, std::string(c.d.serial));
    EXPECT_EQ(rb.i64("Device", "VZ_DEV_ID"), (int64_t)c.d.dev_id);
    ASSERT_TRUE(rb.last("Device", "VZ_DEV_VER"));
    EXPECT_EQ(rb.last("Device", "VZ_DEV_VER")->value,
              std::string(reinterpret_cast<const char *>(c.cam().version), 8));
    EXPECT_EQ(rb.i64("Device", "VZ_DEV_MAX_FPS"), c.cam().max_fps);
    EXPECT_EQ(rb.i64("Device", "VZ_DEV_MAX_INTG_US"), c.cam().max_intg_us);
    ASSERT_TRUE(rb.last("Device", "VZ_FILENAME_CALIB"));
    EXPECT_EQ(rb.last("Device", "VZ_FILENAME_CALIB")->value, c.calib_path());
    // Every calibration piece in order, not only the last.
    auto pieces = rb.all("Device", "VZ_FILEDATA_CALIB");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0]->value.size(), 524288u);
    // The two pieces joined must equal the file written above.
    EXPECT_EQ(pieces[0]->value + pieces[1]->value, calib);

    // Replay stream state: the frequency never falls back to the 0 of the
    // unused dual frequency.
    EXPECT_EQ(rb.i64("VZ_REPLAY", "VZ_FRAME_IMGW"), c.cam().max_w);
    // Image size is the camera's maximum, not the region's size.
    EXPECT_EQ(rb.i64("VZ_REPLAY", "VZ_FRAME_IMGH"), c.cam().max_h);
    EXPECT_EQ(rb.i64("VZ_REPLAY", "VZ_FRAME_FPS"), 25);
    EXPECT_EQ(rb.i64("VZ_REPLAY", "VZ_FRAME_FMT"), fr.frame_info.frame_format);
    EXPECT_EQ(rb.i64("VZ_REPLAY", "VZ_CONF_INTG1_US"), 700);
    EXPECT_EQ(rb.i64("VZ_REPLAY", "VZ_CONF_INTG2_US"), 0);
    auto freqs = rb.all("VZ_REPLAY", "VZ_FRAME_MOD_FREQ");
    ASSERT_FALSE(freqs.empty());
    // Every frequency record, not only the last, is read as an 8-byte integer.
    for (const Prop *f : freqs) {
        int64_t x;
        std::memcpy(&x, f->value.data(), 8);
        EXPECT_EQ(x, RecDev::k_freq);
    }
    ASSERT_TRUE(rb.last("VZ_REPLAY", "VZ_FRAME_ROI_INFO"));
    EXPECT_EQ(rb.last("VZ_REPLAY", "VZ_FRAME_ROI_INFO")->value, RecDev::k_roi());
    auto infos = rb.all("VZ_REPLAY", "VZ_FRAME_INFO");
    ASSERT_EQ(infos.size(), 2u); // one per batch
    vezor_frame_info_t fi;
    ASSERT_EQ(infos[1]->value.size(), sizeof fi);
    // The second batch's information starts at frame 3.
    std::memcpy(&fi, infos[1]->value.data(), sizeof fi);
    EXPECT_EQ(fi.frame_idx, 3);
    EXPECT_EQ(fi.frame_size, RecDev::F);

    // Five frames in order: 0-2 from the first batch, 3-4 from the second.
    ASSERT_EQ(rb.frames["VZ_REPLAY"].size(), 5u);
    for (uint16_t k = 0; k < 5; k++)
        EXPECT_EQ(rb.frames["VZ_REPLAY"][k], frame_str(k, RecDev::F)) << k;

    // The same bytes by the walker: five frame records carrying the frames,
    // two streams in the final header.
    vzt::OniFile of;
    std::string why;
    ASSERT_TRUE(vzt::oni_walk(vzt::read_file(c.file), &of, &why)) << why;
    // Header id, and a max_node_id of 2 for the two streams.
    EXPECT_EQ(of.id, "NI10");
    EXPECT_EQ(of.max_node_id, 2u);
    std::vector<std::string> payloads;
    // Only new-data records carry frame payloads.
    for (const vzt::OniRecord &r : of.records)
        if (r.type == ONI_REC_NEW_DATA)
            payloads.push_back(r.payload);
    ASSERT_EQ(payloads.size(), 5u);
    EXPECT_EQ(payloads[4], frame_str(4, RecDev::F));
}

TEST(CapRec, ManualSavingRecordsOnlyWhatTheCallerSaves)
{
    RecDev c;
    ASSERT_TRUE(c.open);
    ASSERT_TRUE(c.start(1, 1));
    std::vector<uint8_t> frame(RecDev::F, 0x5A);
    // No replay stream before the first delivered frame.
    EXPECT_EQ(vezor_cap_save_frame(&c.d, frame.data(), RecDev::F, nullptr), VEZOR_ERR_CAP_EOF);

    vezor_frame_t fr;
    // The first delivered frame creates the replay stream. In manual mode delivery itself writes
    // no frame, as the two-frame count below shows.
    std::vector<uint8_t> got = c.deliver(2, 0, &fr);
    vezor_frame_info_t info = fr.frame_info;
    // A size one byte short of len, so a save with it is refused.
    vezor_frame_info_t other = info;
    other.frame_size = RecDev::F - 1;
    struct Row {
        int line;
        const char *label;
        vezor_dev_t *dev;
        const uint8_t *data;
        uint32_t len;
        const vezor_frame_info_t *info;
        int rc;
    } rows[] = {
        {__LINE__, "null record", nullptr, got.data(), RecDev::F, nullptr, -22},
        {__LINE__, "null frame", &c.d, nullptr, RecDev::F, nullptr, -22},
        {__LINE__, "empty frame", &c.d, got.data(), 0, nullptr, -22},
        {__LINE__, "information of another size", &c.d, got.data(), RecDev::F, &other, -22},
        {__LINE__, "first frame with its information", &c.d, got.data(), RecDev::F, &info, 0},
        {__LINE__, "a caller's frame without information", &c.d, frame.data(), RecDev::F, nullptr, 0},
    };
    // Rows run in order. The two that succeed become the recorded frames, and the refused ones
    // write nothing.
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        EXPECT_EQ(vezor_cap_save_frame(r.dev, r.data, r.len, r.info), r.rc);
    }
    ASSERT_TRUE(vezor_cap_stop(&c.d));
    // Once capture has stopped, saving gets EOF again.
    EXPECT_EQ(vezor_cap_save_frame(&c.d, frame.data(), RecDev::F, nullptr), VEZOR_ERR_CAP_EOF);

    ReadBack rb = read_back(c.file);
    ASSERT_TRUE(rb.opened);
    ASSERT_EQ(rb.frames["VZ_REPLAY"].size(), 2u);
    EXPECT_EQ(rb.frames["VZ_REPLAY"][0], frame_str(0, RecDev::F));
    // The second recorded frame is the caller's own 0x5A bytes.
    EXPECT_EQ(rb.frames["VZ_REPLAY"][1], std::string(RecDev::F, '\x5A'));
    // Only the save that passed information wrote a VZ_FRAME_INFO record.
    EXPECT_EQ(rb.all("VZ_REPLAY", "VZ_FRAME_INFO").size(), 1u);
}

TEST(CapRec, SaveSwitchesDecideTheFileAndItsStreams)
{
    {
        RecDev c; // a file name without a save switch records nothing
        ASSERT_TRUE(c.start(0, 0));
        vezor_frame_t fr;
        c.deliver(1, 0, &fr);
        vezor_cap_stop(&c.d);
        // Not even an empty file is created.
        EXPECT_FALSE(exists(c.file));
    }
    {
        RecDev c; // gray only: no device stream, a "VZ_IR" stream once frames arrive
        ASSERT_TRUE(c.start(0, 0, 0, 1));
        vezor_frame_t fr;
        c.deliver(1, 0, &fr);
        vezor_cap_stop(&c.d);
        // The file exists because a save switch was set.
        ReadBack rb = read_back(c.file);
        ASSERT_TRUE(rb.opened);
        EXPECT_EQ(rb.stream_names, std::vector<std::string>{"VZ_IR"});
        EXPECT_EQ(rb.i64("VZ_IR", "VZ_FRAME_IMGW"), c.cam().max_w);
        EXPECT_EQ(rb.i64("VZ_IR", "VZ_FRAME_FPS"), 25);
        // The gray stream carries state, but no frames are recorded in any stream.
        EXPECT_TRUE(rb.frames.empty());
    }
    {
        RecDev c; // everything, without a calibration file on disk
        ASSERT_TRUE(c.start(1, 0, 1, 1));
        vezor_frame_t fr;
        c.deliver(1, 0, &fr);
        vezor_cap_stop(&c.d);
        ReadBack rb = read_back(c.file);
        ASSERT_TRUE(rb.opened);
        EXPECT_EQ(rb.stream_names,
                  (std::vector<std::string>{"Device", "VZ_DEPTH", "VZ_IR", "VZ_REPLAY"}));
        EXPECT_TRUE(rb.last("Device", "VZ_DEV_MAX_FPS"));
        // With no calibration file on disk no calibration name is recorded, while the other device
        // state still is.
        EXPECT_FALSE(rb.last("Device", "VZ_FILENAME_CALIB"));
        EXPECT_EQ(rb.i64("VZ_DEPTH", "VZ_FRAME_IMGH"), c.cam().max_h);
        EXPECT_EQ(rb.frames["VZ_REPLAY"].size(), 1u);
    }
}

// The replay-file transport opens what a capture recorded and answers the
// recorded state, the frequency included.
TEST(CapRec, ReplayTransportAnswersTheRecordedState)
{
    RecDev c;
    ASSERT_TRUE(c.start(1, 0));
    vezor_frame_t fr;
    c.deliver(2, 0, &fr);
    ASSERT_TRUE(vezor_cap_stop(&c.d));

    // Zeroed, then pointed at the recorded file through the file transport.
    vezor_ll_dev_t ll;
    std::memset(&ll, 0, sizeof ll);
    ll.if_info.type = DEV_IF_FILE;
    ll.if_info.info.fil.fname = &c.file[0];
    ASSERT_TRUE(file_ll_ops.dev_open(&ll));
    // Reads one parameter through the file transport. A failed read fails the test but still
    // returns the item.
    auto get = [&](int id) {
        vezor_ll_param_item_t it;
        std::memset(&it, 0, sizeof it);
        it.param_id = (uint8_t)id;
        EXPECT_TRUE(file_ll_ops.param_get(&ll, &it, 1));
        return it;
    };
    auto u32 = [&](int id) {
        vezor_ll_param_item_t it = get(id);
        // Little-endian 32-bit value at the start of the parameter.
        return vz_rd_u32le(&it.param_val);
    };
    EXPECT_EQ(u32(PARAM_MOD_FREQ), RecDev::k_freq);
    EXPECT_EQ(u32(PARAM_FRAME_RATE), 25u);
    EXPECT_EQ(u32(PARAM_INTG_TIME), 700u);
    // The format comes from what was recorded with the delivered frames.
    EXPECT_EQ(u32(PARAM_FRAME_FORMAT), fr.frame_info.frame_format);
    vezor_ll_param_item_t roi = get(PARAM_ROI);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&roi.param_val), 13), RecDev::k_roi());
    vezor_ll_param_item_t prod = get(PARAM_INFO_PRODUCT);
    // The product answer is compared over exactly param_val_len bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&prod.param_val), prod.param_val_len),
              c.cam().product);
    vezor_ll_param_item_t cap = get(PARAM_INFO_CAPABILITY);
    // Capability holds the width in bytes 0-1 and the height in bytes 2-3, both little-endian.
    EXPECT_EQ(vz_rd_u16le(&cap.param_val), c.cam().max_w);
    EXPECT_EQ(vz_rd_u16le(reinterpret_cast<const uint8_t *>(&cap.param_val) + 2), c.cam().max_h);
    file_ll_ops.dev_close(&ll);
}

// A full disk: the file may not grow past a limit set after the start.
struct FileLimit {
    // Limit in force before; the destructor restores it.
    struct rlimit old;
    void (*old_sig)(int);
    explicit FileLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old);
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
        // process.
        old_sig = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit is kept, so the destructor can raise the
        // soft one back.
        struct rlimit lim = old;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_sig);
    }
};

TEST(CapRec, WriteFailuresAreReportedAndCaptureGoesOn)
{
    // Both save modes must report the failure and keep capturing.
    for (uint8_t manual : {0, 1}) {
        SCOPED_TRACE(manual ? "manual" : "automatic");
        RecDev c;
        ASSERT_TRUE(c.start(1, manual));
        vezor_frame_t fr;
        c.deliver(1, 0, &fr); // creates the replay stream
        std::string log;
        {
            struct stat st;
            ASSERT_EQ(stat(c.file.c_str(), &st), 0);
            // 4096 bytes beyond the current size is less than one 6000-byte frame, so the next
            // frame write cannot finish.
            FileLimit lim((rlim_t)st.st_size + 4096);
            vzt::LogCapture cap(LOG_LEVEL_ERROR);
            std::vector<uint8_t> got = c.deliver(2, 1, &fr); // still delivered
            if (manual) {
                // A manual save past the limit returns VEZOR_ERR_CAP_ERROR instead of succeeding.
                EXPECT_EQ(vezor_cap_save_frame(&c.d, got.data(), RecDev::F, nullptr),
                          VEZOR_ERR_CAP_ERROR);
            } else {
                // In automatic mode the failed write leaves the delivered bytes intact.
                EXPECT_EQ(got[5], vzt::frame_byte(1, 5));
            }
            log = cap.text();
        }
        // The failure is logged at error level in both modes.
        EXPECT_NE(log.find("ERR"), std::string::npos) << log;
        EXPECT_TRUE(vezor_cap_is_ongoing(&c.d));
        vezor_cap_stop(&c.d);
    }
}

int g_err_calls = 0;
int g_err_code = 0;
// Counts calls and keeps the last code, so the test can show the pending error was not passed
// here.
bool on_err(vezor_dev_t *, int code, void *)
{
    g_err_calls++;
    g_err_code = code;
    return true;
}

TEST(CapRec, FirstFailedAutomaticWriteEndsTheRecordingAndReachesTheCaller)
{
    RecDev c;
    ASSERT_TRUE(c.start(1, 0));
    vezor_frame_t fr;
    c.deliver(1, 0, &fr); // frame 0 recorded whole
    struct stat st;
    ASSERT_EQ(stat(c.file.c_str(), &st), 0);
    // File size with frame 0 whole; the limit below is measured from it.
    off_t whole = st.st_size;
    std::string log;
    g_err_calls = 0;
    {
        // Room for part of the next frame only.
        FileLimit lim((rlim_t)whole + RecDev::F / 2);
        vzt::LogCapture cap(LOG_LEVEL_ERROR);
        std::vector<uint8_t> got = c.deliver(1, 1, &fr); // still delivered
        EXPECT_EQ(got[5], vzt::frame_byte(1, 5));
        // Installed after the failed write, so the error is already pending when the next request
        // starts.
        vezor_cap_set_callback_on_error(&c.d, on_err);
        std::vector<uint8_t> buf(RecDev::F);
        // Pending when the request starts: the request reports it, the
        // error callback does not report it again.
        EXPECT_EQ(vezor_cap_get_frames(&c.d, 1, buf.data(), (uint32_t)buf.size(), &fr),
                  VEZOR_ERR_CAP_ERROR);
        EXPECT_EQ(g_err_calls, 0);
        // Capture goes on; nothing is written any more.
        for (uint16_t k = 2; k < 5; k++)
            c.deliver(1, k, &fr);
        log = cap.text();
    }
    // Exactly one error is logged: after the first failure no further writes are tried.
    EXPECT_EQ(vzt::count_of(log, "[ERR]"), 1u) << log;
    EXPECT_TRUE(vezor_cap_is_ongoing(&c.d));
    ASSERT_EQ(stat(c.file.c_str(), &st), 0);
    // The file grew no further than the limit allows.
    EXPECT_LE(st.st_size, whole + RecDev::F / 2);
    vezor_cap_stop(&c.d);
    // The file stays readable up to the last whole record: frame 0 only.
    ReadBack rb = read_back(c.file);
    ASSERT_TRUE(rb.opened);
    // The partly written frame 1 is not read back.
    ASSERT_EQ(rb.frames["VZ_REPLAY"].size(), 1u);
    EXPECT_EQ(rb.frames["VZ_REPLAY"][0], frame_str(0, RecDev::F));
}

TEST(CapRec, FailedTransportStartClosesTheRecordingItOpened)
{
    RecDev c;
    c.cam().fail_cap_start = true;
    // The transport start fails after the recording file was opened, so start reports false.
    EXPECT_FALSE(c.start(1, 0));
    // Closed at once, not left to the device close: the file already ends
    // with its end record, and the device stream is in it.
    vzt::OniFile of;
    std::string why;
    ASSERT_TRUE(vzt::oni_walk(vzt::read_file(c.file), &of, &why)) << why;
    ASSERT_FALSE(of.records.empty());
    // The walk succeeds and the last record is the end record.
    EXPECT_EQ(of.records.back().type, (uint32_t)ONI_REC_END);
    ReadBack rb = read_back(c.file);
    ASSERT_TRUE(rb.opened);
    // Device state was written before the start failed.
    EXPECT_NE(rb.last("Device", "VZ_PRODUCT"), nullptr);
}

TEST(CapRec, SeekIsOnlyForReplayFiles)
{
    RecDev c;
    ASSERT_TRUE(c.open);
    // A capture device is not a replay file, and a null device is refused the same way.
    EXPECT_EQ(vezor_cap_seek_frame(&c.d, 0, VZ_SEEK_SET), -1);
    EXPECT_EQ(vezor_cap_seek_frame(nullptr, 0, VZ_SEEK_SET), -1);
}

} // namespace
