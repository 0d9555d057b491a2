// Capture control: start and stop, configuration, and the accounting of the
// transport's time-outs, stalls, discards and errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vz_priv.h"
#include "vz_test_util.h"
#include "vzt_cap_fixture.h"
#include "log_capture.h"

namespace {

using vzt::CapDev;

// Size in bytes of every pushed frame; read buffers are sized from it, and the DISCARD step halves
// it to make an incomplete frame.
constexpr uint32_t k_fsize = 1000;

// One scripted step: n events of a code, or stream bytes.
struct Ev {
    // Only CODE reads evt, and only CODE and FRAMES read times as a repeat count; DISCARD ignores
    // both, which is why discard steps are written with zeros.
    int evt;
    int times;
    enum { CODE, FRAMES, DISCARD } kind;
};

// Feeds one scripted step to the fake transport, chosen by kind; callers wait with cap_wait_idle
// after a run of pushes before reading any state.
void push(const Ev &e)
{
    if (e.kind == Ev::FRAMES) {
        vzt::cap_push_frames(e.times, k_fsize, 0, 10, 25);
    } else if (e.kind == Ev::DISCARD) {
        // Half a frame, then a whole one: the first is lost in assembly.
        std::vector<uint8_t> a = vzt::make_frames(1, k_fsize, 0, 10, 25);
        // Halving the vector in place makes the pushed length half of what make_frames built, and
        // cap_push_bytes gets that halved size.
        a.resize(a.size() / 2);
        vzt::cap_push_bytes(a, a.size());
        vzt::cap_push_frames(1, k_fsize, 1, 10, 25);
    } else {
        // The code is delivered times times in a row, e.g. 33 for the row that stops on the 33rd
        // time-out.
        vzt::cap_push_event(e.evt, e.times);
    }
}

// Each row runs a fresh device through scripted steps, then checks the stop warnings, whether
// capture still runs, how many camera aborts were made and what a later frame request returns. The
// rows fix the limits: 32 time-outs keep capture on and the 33rd stops it; 16 stalls keep it on
// and the 17th stops it. A frame between two bursts of 16 stalls keeps it on, but 20 and 13
// time-outs around a frame still stop, so data restarts only the stall count.
TEST(CapEvents, TimeoutStallDiscardAndErrorAccounting)
{
    // One more time-out pushed after capture has already stopped, to show that a later event does
    // not log a second stop line.
    const Ev TO = {VEZOR_ERR_CAP_TIMEOUT, 1, Ev::CODE};
    struct Row {
        int line;
        const char *label;
        std::vector<Ev> steps;
        int first;         // what the next frame request returns
        size_t n_warn;     // stop lines logged
        bool still_on;     // capture still running after the steps
    } rows[] = {
        {__LINE__, "32 time-outs", {{-5, 32, Ev::CODE}}, 0, 0, true},
        {__LINE__, "33rd time-out stops", {{-5, 33, Ev::CODE}}, -5, 1, false},
        {__LINE__, "later time-outs only count", {{-5, 40, Ev::CODE}}, -5, 1, false},
        {__LINE__, "time-outs are not reset by data", {{-5, 20, Ev::CODE}, {0, 1, Ev::FRAMES}, {-5, 13, Ev::CODE}}, -5, 1, false},
        {__LINE__, "16 stalls", {{-7, 16, Ev::CODE}}, 0, 0, true},
        {__LINE__, "17 stalls stop", {{-7, 17, Ev::CODE}}, -7, 1, false},
        {__LINE__, "data resets stalls", {{-7, 16, Ev::CODE}, {0, 1, Ev::FRAMES}, {-7, 16, Ev::CODE}}, 0, 0, true},
        {__LINE__, "discard then time-out stop", {{0, 0, Ev::DISCARD}, {-5, 33, Ev::CODE}}, -5, 1, false},
        {__LINE__, "time-out stop then discard", {{-5, 33, Ev::CODE}, {0, 0, Ev::DISCARD}, TO}, -5, 1, false},
        {__LINE__, "end of file", {{-9, 1, Ev::CODE}}, -9, 0, false},
        {__LINE__, "transport error", {{-8, 1, Ev::CODE}}, -8, 0, false},
    };
    // A new CapDev per row, so counters, pending codes and abort counts never carry over from an
    // earlier row.
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.label);
        CapDev c;
        ASSERT_TRUE(c.open);
        ASSERT_TRUE(vezor_cap_start(&c.d));
        std::string log;
        {
            // The capture is scoped to the pushes and the wait, so only warnings raised while the
            // steps run are collected, and the text is copied out before cap goes away.
            vzt::LogCapture cap(LOG_LEVEL_WARN);
            for (const Ev &e : r.steps)
                push(e);
            vzt::cap_wait_idle();
            log = cap.text();
        }
        // Only the two stop warnings are counted; the end-of-file and transport-error rows end
        // capture with n_warn 0, so those stops must log neither line. The log is printed on
        // mismatch.
        EXPECT_EQ(vzt::count_of(log, "trans timeout -> stop") + vzt::count_of(log, "trans stall -> stop"),
                  r.n_warn)
            << log;
        EXPECT_EQ(vezor_cap_is_ongoing(&c.d), r.still_on);
        // Exactly one abort when capture ended, none when it runs on, including the end-of-file
        // and transport-error rows.
        EXPECT_EQ(c.cam().n_cap_abort, r.still_on ? 0 : 1);
        // Requests made afterwards: ready frames first, then the pending
        // code once, then nothing.
        std::vector<uint8_t> buf(4 * k_fsize);
        int got;
        // The loop reads while a positive value comes back and leaves on the first 0 or negative
        // result, which must be the row's pending code, or 0 when nothing is pending.
        while ((got = vezor_cap_get_frame(&c.d, buf.data(), (uint32_t)buf.size(), nullptr)) > 0) {
        }
        EXPECT_EQ(got, r.first);
        // A second request after the code returns 0, so the code is handed out only once.
        EXPECT_EQ(vezor_cap_get_frame(&c.d, buf.data(), (uint32_t)buf.size(), nullptr), 0);
    }
}

// The pending code reaches a caller exactly once, after the frames that came
// before it.
TEST(CapEvents, PendingCodeIsReportedOnceAfterEarlierFrames)
{
    struct Row {
        int line;
        int code;
        int times;
    } rows[] = {
        {__LINE__, VEZOR_ERR_CAP_TIMEOUT, 33},
        {__LINE__, VEZOR_ERR_CAP_STALL, 17},
        {__LINE__, VEZOR_ERR_CAP_EOF, 1},
        {__LINE__, VEZOR_ERR_CAP_UNKNOWN, 1},
    };
    // Each code is pushed as often as the first test needs to end capture (33 time-outs, 17
    // stalls, one of the others), after two frames.
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "line " << r.line);
        CapDev c;
        ASSERT_TRUE(vezor_cap_start(&c.d));
        vzt::cap_push_frames(2, k_fsize, 0, 10, 25);
        vzt::cap_push_event(r.code, r.times);
        vzt::cap_wait_idle();
        std::vector<uint8_t> buf(k_fsize);
        // The buffer holds exactly one frame, so each of the first two requests returns 1 before
        // the code appears.
        EXPECT_EQ(vezor_cap_get_frame(&c.d, buf.data(), k_fsize, nullptr), 1);
        EXPECT_EQ(vezor_cap_get_frame(&c.d, buf.data(), k_fsize, nullptr), 1);
        EXPECT_EQ(vezor_cap_get_frame(&c.d, buf.data(), k_fsize, nullptr), r.code);
        EXPECT_EQ(vezor_cap_get_frame(&c.d, buf.data(), k_fsize, nullptr), 0);
    }
}

// A cache of 1 makes the start fail with the buffer error, yet because the state after open is
// undetermined that start still issued one stop and no start. With a cache of 2 the start succeeds
// without another stop, and once the camera refuses to start, capture stays off and frame reads
// report the wrong state.
TEST(CapStart, CacheOfOneRefusedFreshOpenStopsFirstFailedStartLeavesStopped)
{
    CapDev c;
    ASSERT_TRUE(c.open);
    ASSERT_TRUE(c.configure(1));
    {
        vzt::LogCapture cap(LOG_LEVEL_ERROR);
        EXPECT_FALSE(vezor_cap_start(&c.d));
        EXPECT_NE(cap.text().find("capture buffer not set or size is not correct"), std::string::npos);
    }
    // The undetermined state after open made that start stop the device first.
    EXPECT_EQ(c.cam().n_cap_stop, 1);
    EXPECT_EQ(c.cam().n_cap_start, 0);

    ASSERT_TRUE(c.configure(2));
    EXPECT_TRUE(vezor_cap_start(&c.d));
    EXPECT_TRUE(vezor_cap_is_ongoing(&c.d));
    EXPECT_EQ(c.cam().n_cap_start, 1);
    EXPECT_EQ(c.cam().n_cap_stop, 1); // stopped already: no second stop
    EXPECT_TRUE(vezor_cap_stop(&c.d));
    EXPECT_FALSE(vezor_cap_is_ongoing(&c.d));

    // Makes the fake camera refuse the next capture start.
    c.cam().fail_cap_start = true;
    EXPECT_FALSE(vezor_cap_start(&c.d));
    EXPECT_FALSE(vezor_cap_is_ongoing(&c.d));
    std::vector<uint8_t> buf(16);
    // Reading from a stopped device gives VEZOR_ERR_CAP_WRONG_STATE rather than 0.
    EXPECT_EQ(vezor_cap_get_frames(&c.d, 1, buf.data(), 16, nullptr), VEZOR_ERR_CAP_WRONG_STATE);
}

// Every start is bracketed by "cap_state 0" and "cap_state 1" and always sends intg, but freq only
// when the frequency, or the pair in dual-frequency format, differs from the last start.
TEST(CapStart, DriverHearsOfFrequencyAndIntegrationOnlyOnChange)
{
    CapDev c;
    vzt::FakeCam &cam = c.cam();
    cam.answers = {vzt::answer_u32(PARAM_FRAME_RATE, 25), vzt::answer_u32(PARAM_MOD_FREQ, 60000000),
                   vzt::answer_u32(PARAM_FRAME_FORMAT, 0x80 | 5),
                   vzt::answer_u32(PARAM_INTG_TIME, 700, 300, 8)};
    // Copies the driver calls recorded from index from onward, so each check sees only the calls
    // made by one start.
    auto calls_after = [&](size_t from) {
        std::vector<std::string> v(c.drv().calls.begin() + (long)from, c.drv().calls.end());
        return v;
    };
    size_t at = c.drv().calls.size();
    ASSERT_TRUE(vezor_cap_start(&c.d));
    EXPECT_EQ(calls_after(at), (std::vector<std::string>{"cap_state 0", "intg 700 1",
                                                         "freq 60000000 0 0", "cap_state 1"}));
    EXPECT_EQ(vz_priv_get_fmt(&c.d), 5u); // low 7 bits
    EXPECT_EQ(vz_priv_get_fps(&c.d), 25u);

    at = c.drv().calls.size();
    ASSERT_TRUE(vezor_cap_start(&c.d)); // same frequency: no hook
    EXPECT_EQ(calls_after(at), (std::vector<std::string>{"cap_state 0", "intg 700 1", "cap_state 1"}));

    // Dual-frequency format: the pair decides.
    cam.answers = {vzt::answer_u32(PARAM_FRAME_FORMAT, FRAME_FMT_QI_DUAL_FREQ),
                   vzt::answer_u32(PARAM_DUAL_MOD_FREQ, 60000000, 80000000, 8),
                   vzt::answer_u32(PARAM_INTG_TIME, 500, 0, 4)};
    at = c.drv().calls.size();
    ASSERT_TRUE(vezor_cap_start(&c.d));
    EXPECT_EQ(calls_after(at), (std::vector<std::string>{"cap_state 0", "intg 500 0",
                                                         "freq 60000000 80000000 0", "cap_state 1"}));
    at = c.drv().calls.size();
    ASSERT_TRUE(vezor_cap_start(&c.d));
    EXPECT_EQ(calls_after(at), (std::vector<std::string>{"cap_state 0", "intg 500 0", "cap_state 1"}));
}

// The cache count of 4 set before capture cannot change while capturing: set still returns true
// and applies the name, but warns and keeps 4. Names are copied into the handle, and a name read
// earlier stays readable after replacement.
TEST(CapConfig, CacheFixedDuringCaptureAndOldNamesStayReadable)
{
    CapDev c;
    vezor_cap_cfg_t cfg = {};
    cfg.cache_frames_cnt = 4;
    char name_a[] = "a.oni";
    cfg.fname_replay = name_a;
    ASSERT_TRUE(vezor_cap_config_set(&c.d, &cfg));
    name_a[0] = 'x'; // the handle keeps its own copy
    vezor_cap_cfg_t got = {};
    vezor_cap_config_get(&c.d, &got);
    ASSERT_NE(got.fname_replay, nullptr);
    EXPECT_STREQ(got.fname_replay, "a.oni");
    // The returned pointer is kept to check it after the name is replaced.
    const char *held = got.fname_replay;

    ASSERT_TRUE(vezor_cap_start(&c.d));
    cfg.cache_frames_cnt = 9;
    vzt::TempDir dir; // with recording on, the name is a file that gets written
    std::string path_b = dir.file("b.oni");
    // A writable, null-terminated copy of the path, built like name_a.
    std::vector<char> name_b(path_b.begin(), path_b.end());
    name_b.push_back('\0');
    cfg.fname_replay = name_b.data();
    cfg.en_save_replay = 1;
    {
        vzt::LogCapture cap(LOG_LEVEL_WARN);
        // Returns true even though the cache change is refused.
        EXPECT_TRUE(vezor_cap_config_set(&c.d, &cfg));
        EXPECT_NE(cap.text().find("Change cache_frames_cnt 4 to 9 is not allowed during capturing"),
                  std::string::npos);
    }
    vezor_cap_config_get(&c.d, &got);
    EXPECT_EQ(got.cache_frames_cnt, 4u);
    EXPECT_STREQ(got.fname_replay, path_b.c_str());
    EXPECT_STREQ(held, "a.oni"); // a name handed out earlier is not freed under its reader
}

} // namespace
