// EPC calibration loader against files built from the layouts: block
// selection by frequency and the frequency list, finished tables, the
// temperature blocks (sample fits against a known linear model with
// outliers, stored coefficients, plausibility and the choice among blocks),
// lens blocks, and hostile sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/vz_log.h"
#include "calib/vz_calib_epc.h"
#include "calib_file_builder.h"
#include "log_capture.h"
#include "vz_test_util.h"

namespace {

using vzt::Buf;
using vzt::CalibFileBuilder;

constexpr uint32_t k60 = 60000000, k20 = 20000000;

std::vector<float> ramp(size_t n, float base)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = base + (float)i;
    return v;
}

Buf table_block(uint32_t freq, uint32_t w, uint32_t h, float base, int32_t gscale = 1000)
{
    vzt::DrnuDesc d;
    d.freq = freq;
    d.w = w;
    d.h = h;
    return vzt::drnu_table_data(d, true, gscale, 7, ramp(2 * (size_t)w * h, base));
}

Buf lens_block(float cx)
{
    vzt::LensModel m;
    m.cx = cx;
    m.grad.assign(2 * m.w * m.h, 0.5f);
    return vzt::lens_model_bytes(m);
}

Buf temp_coef_block(uint32_t freq, const std::vector<float> &co)
{
    vzt::TempDesc td;
    td.freq = freq;
    return vzt::temp_coef_data(td, co);
}

class EpcLoad : public ::testing::Test {
protected:
    vzt::TempDir dir;
    calib_drnu_result_t res{};
    uint32_t list[100] = {};
    int32_t cnt = 100;
    std::string path = dir.file("vezor_param_1.bin");

    void SetUp() override { calib_drnu_result_init(&res); }
    void TearDown() override { calib_drnu_result_unload(&res); }
    int32_t load(const CalibFileBuilder &b, uint32_t freq)
    {
        b.write(path);
        cnt = 100;
        return calib_load(path.c_str(), freq, &res, list, &cnt);
    }
    bool empty() const
    {
        calib_drnu_result_t zero{};
        return std::memcmp(&res, &zero, sizeof res) == 0;
    }
};

TEST_F(EpcLoad, SelectsTheDrnuBlockByFrequency)
{
    CalibFileBuilder b;
    b.block(3, table_block(k60, 6, 4, 100.0f))
        .block(3, table_block(k20, 6, 4, 200.0f))
        .framed(lens_block(161.0f))
        .block(6, temp_coef_block(k20, {1, 2, 3, 4, 5}));
    struct {
        int line;
        uint32_t want;
        int32_t rc;
        float first;
    } rows[] = {
        {__LINE__, 0, (int32_t)k60, 100.0f},
        {__LINE__, k20, (int32_t)k20, 200.0f},
        {__LINE__, 30000000, -2, 0.0f},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.line);
        calib_drnu_result_init(&res);
        ASSERT_EQ(load(b, r.want), r.rc);
        ASSERT_EQ(cnt, 2);
        EXPECT_EQ(list[0], k60);
        EXPECT_EQ(list[1], k20);
        if (r.rc < 0) {
            EXPECT_TRUE(empty()); // lens and temperature blocks dropped too
            continue;
        }
        // The table as stored, the result description and a full-frame ROI.
        ASSERT_NE(res.tbl, nullptr);
        EXPECT_EQ(res.tbl[0], r.first);
        EXPECT_EQ(res.tbl[47], r.first + 47);
        EXPECT_EQ(+res.rdesc.gscale, 1000);
        EXPECT_EQ(+res.rdesc.goffset, 7);
        EXPECT_EQ(+res.desc.freq, (uint32_t)r.rc);
        EXPECT_EQ(+res.roi.erow, 3);
        EXPECT_EQ(+res.roi.ecol, 5);
        EXPECT_EQ(res.roi_applied, 0);
        ASSERT_NE(res.lens, nullptr);
        EXPECT_EQ(+res.lens->cx, 161.0f);
        EXPECT_EQ(res.tcoef_cnt, 5u);
        EXPECT_EQ(calib_drnu_result_match(&res, nullptr), (uint32_t)r.rc);
    }
    // A short list gets what fits and its count.
    calib_drnu_result_init(&res);
    b.write(path);
    cnt = 1;
    EXPECT_EQ(calib_load(path.c_str(), k20, &res, list, &cnt), (int32_t)k20);
    EXPECT_EQ(cnt, 1);
}

TEST_F(EpcLoad, LoadedRecordIsKeptAndCutRecordReloaded)
{
    CalibFileBuilder b;
    b.block(3, table_block(k60, 6, 4, 100.0f));
    ASSERT_EQ(load(b, 0), (int32_t)k60);
    // Already loaded: no file needed.
    std::remove(path.c_str());
    EXPECT_EQ(calib_load(path.c_str(), k60, &res, nullptr, nullptr), (int32_t)k60);
    EXPECT_EQ(calib_load(path.c_str(), 0, &res, nullptr, nullptr), (int32_t)k60);
    // A failed open leaves the record as it was.
    EXPECT_EQ(calib_load(path.c_str(), k20, &res, nullptr, nullptr), -1);
    EXPECT_NE(res.tbl, nullptr);
    vezor_param_roi_t roi{0, 3, 0, 5, 1, 0};
    ASSERT_TRUE(calib_drnu_result_apply_roi(&res, &roi));
    // A cut record is loaded again: here the file is gone.
    EXPECT_EQ(calib_load(path.c_str(), k60, &res, nullptr, nullptr), -1);
    EXPECT_EQ(res.roi_applied, 1);
}

// Later blocks of one frequency and later lens blocks replace earlier ones
// (AddressSanitizer reports a lost allocation).
TEST_F(EpcLoad, LaterBlocksWin)
{
    CalibFileBuilder b;
    b.block(3, table_block(k60, 6, 4, 100.0f))
        .framed(lens_block(161.0f))
        .block(3, table_block(k60, 6, 4, 300.0f))
        .framed(lens_block(171.0f));
    ASSERT_EQ(load(b, 0), (int32_t)k60);
    EXPECT_EQ(res.tbl[0], 300.0f);
    EXPECT_EQ(+res.lens->cx, 171.0f);
    EXPECT_EQ(cnt, 2);
}

// A block whose sizes do not fit its bytes, or that the fitting cannot
// take, fails the load with an ERROR line and leaves the record empty.
TEST_F(EpcLoad, HostileSizesAreRefused)
{
    auto ref_block = [](uint32_t w, uint32_t h, int8_t n, size_t drop) {
        vzt::DrnuDesc d;
        d.w = w;
        d.h = h;
        d.nref = n;
        std::vector<vzt::DrnuRecord> recs(2);
        for (auto &r : recs)
            r.phase.assign((size_t)w * h, 1000);
        Buf data = vzt::drnu_ref_data(d, true, recs);
        data.resize(data.size() - drop);
        return data;
    };
    Buf t3 = table_block(k60, 6, 4, 1.0f);
    Buf t3_short(t3.begin(), t3.end() - 1);
    vzt::DrnuDesc big;
    big.w = 0x10000;
    big.h = 0x10000;
    Buf t3_big = vzt::drnu_table_data(big, true, 1000, 0, std::vector<float>(4, 0.0f));
    vzt::DrnuDesc zero_f;
    zero_f.freq = 0;
    zero_f.w = 2;
    zero_f.h = 2;
    Buf t3_f0 = vzt::drnu_table_data(zero_f, true, 1000, 0, std::vector<float>(8, 0.0f));
    struct {
        int line;
        const char *label;
        uint8_t ver;
        uint8_t type;
        Buf data;
        const char *msg;
    } rows[] = {
        {__LINE__, "table one byte short", 150, 3, t3_short, "does not fit"},
        {__LINE__, "table of 65536 x 65536", 150, 3, t3_big, "does not fit"},
        {__LINE__, "table of frequency 0", 150, 3, t3_f0, "wrong freq=0"},
        {__LINE__, "references one byte short", 150, 1, ref_block(6, 6, 2, 1), "do not fit"},
        {__LINE__, "more references than records", 150, 1, ref_block(6, 6, 3, 0), "do not fit"},
        {__LINE__, "width below the centre window", 150, 1, ref_block(4, 6, 2, 0), "wrong drnu blk size"},
        {__LINE__, "odd height with the row-pair shift", 149, 1, ref_block(6, 5, 2, 0), "wrong drnu blk size"},
        {__LINE__, "one reference", 150, 1, ref_block(6, 6, 1, 0), "wrong num_dist"},
        {__LINE__, "header cut short", 150, 1, Buf(30, 0), "t1/3 hdr failed"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        CalibFileBuilder b;
        b.ver = r.ver;
        b.framed(lens_block(160.0f)).block(r.type, r.data);
        vzt::LogCapture log;
        calib_drnu_result_init(&res);
        EXPECT_EQ(load(b, 0), -1);
        EXPECT_TRUE(empty());
        EXPECT_TRUE(log.has(r.msg)) << log.text();
    }
}

// Temperature samples of a known model p = p0 + a*tcb + b*tib + c*fps with
// a few samples set against the trend: the fits must see through them.
struct TempModel {
    double a = 3.0, b = 1.5, c = 20.0;
    bool vary_tcb = true, vary_tib = true, vary_fps = true;
    int16_t tcb0 = 400, tib0 = 350; // values of a temperature held constant
};

Buf temp_samples(const TempModel &m, uint32_t freq, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> tcb(200, 600), tib(150, 550), fps(5, 30);
    std::vector<vzt::TempSample> s;
    for (int i = 0; i < 60; i++) {
        vzt::TempSample x;
        x.intg = 500;
        x.tcb = (int16_t)(m.vary_tcb ? tcb(rng) : m.tcb0);
        x.tib = (int16_t)(m.vary_tib ? tib(rng) : m.tib0);
        x.fps = (uint16_t)(m.vary_fps ? fps(rng) : 15);
        const double p = 100000.0 + m.a * x.tcb + m.b * x.tib + m.c * x.fps;
        // Outliers off the plane, each farther than the next, so that every
        // removal raises the goodness.
        const double off = i == 7 ? 3500.0 : i == 31 ? -3000.0 : i == 50 ? 2500.0 : 0.0;
        x.phase = (uint32_t)std::lround(p + off);
        s.push_back(x);
    }
    vzt::TempDesc td;
    td.freq = freq;
    return vzt::temp_sample_data(td, s);
}

TEST_F(EpcLoad, TemperatureSamplesFitTheModel)
{
    const TempModel m;
    struct {
        int line;
        const char *label;
        TempModel model;
        std::vector<double> want; // coefficients 0..5; NAN: not checked
    } rows[] = {
        {__LINE__, "independent temperatures", m, {NAN, NAN, 10 * m.a, 10 * m.b, 10 * m.c, 0}},
        // A temperature held at 0: its column is zero, its slope 0, and the
        // sensor-board-only model takes over (coefficient 2 = 0).
        {__LINE__, "tib held at 0", {3.0, 1.5, 20.0, true, false, false, 400, 0}, {30, 0, 30, 0, 0, 0}},
        {__LINE__, "tcb held at 0", {3.0, 6.0, 20.0, false, true, false, 0, 350}, {0, 60, 0, 0, 0, 0}},
        // Held elsewhere, the slope of a constant regressor is arbitrary
        // and large: the plausibility rule sets the defaults.
        {__LINE__, "tib held at 35 degC", {3.0, 1.5, 20.0, true, false, true, 400, 350}, {50, 50, 50, 0, 0, 0}},
        // The frame rate constant: the four-regressor fit is singular and
        // must still give finite values (its frame-rate slope is arbitrary,
        // as the fit makes it).
        {__LINE__, "fps constant", {3.0, 1.5, 20.0, true, true, false}, {}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        CalibFileBuilder b;
        b.block(3, table_block(k20, 6, 4, 1.0f)).block(5, temp_samples(r.model, k20, 11));
        calib_drnu_result_init(&res);
        ASSERT_EQ(load(b, 0), (int32_t)k20);
        ASSERT_EQ(res.tcoef_cnt, 5u);
        EXPECT_EQ(+res.tdesc.freq, k20);
        const double R = (double)(float)(149896224000.0 / k20);
        for (int k = 0; k < 16; k++) {
            EXPECT_TRUE(std::isfinite(res.tcoef[k])) << k;
            EXPECT_NEAR(res.tcoef_mm[k], res.tcoef[k] * R / 32768.0,
                        1e-5 * std::fabs(res.tcoef_mm[k]) + 1e-6)
                << k;
            if (k < (int)r.want.size() && !std::isnan(r.want[k])) {
                EXPECT_NEAR(res.tcoef[k], r.want[k], 0.02) << k;
            }
            if (k >= 5) {
                EXPECT_EQ(res.tcoef[k], 0.0f) << k;
            }
        }
    }
    // Fewer than two samples: nothing to fit, the block is passed over.
    CalibFileBuilder b;
    vzt::TempDesc td;
    td.freq = k20;
    b.block(3, table_block(k20, 6, 4, 1.0f))
        .block(5, vzt::temp_sample_data(td, {{500, 15, 400, 350, 1000}}));
    calib_drnu_result_init(&res);
    ASSERT_EQ(load(b, 0), (int32_t)k20);
    EXPECT_EQ(res.tcoef_cnt, 0u);
}

TEST_F(EpcLoad, StoredTemperatureCoefficients)
{
    auto with = [](std::vector<float> head, size_t n) {
        head.resize(n, 7.0f);
        return head;
    };
    struct {
        int line;
        std::vector<float> in;
        uint32_t cnt;
        std::vector<float> want; // first six
    } rows[] = {
        {__LINE__, with({}, 3), 0, {}},
        {__LINE__, with({}, 17), 0, {}},
        {__LINE__, with({1200, 3}, 10), 10, {50, 50, 50, 0, 0, 0}},
        {__LINE__, with({40, 3, 0, 7, 7}, 10), 10, {40, 3, 40, 0, 0, 0}},
        {__LINE__, with({40, 3, 5, 6, 8, 9}, 16), 16, {40, 3, 5, 6, 8, 9}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.line);
        CalibFileBuilder b;
        b.block(3, table_block(k20, 6, 4, 1.0f)).block(6, temp_coef_block(k20, r.in));
        vzt::LogCapture log;
        calib_drnu_result_init(&res);
        ASSERT_EQ(load(b, 0), (int32_t)k20);
        ASSERT_EQ(res.tcoef_cnt, r.cnt);
        if (r.cnt == 0) {
            EXPECT_TRUE(log.has("temp result coef cnt wrong: " + std::to_string(r.in.size())));
        }
        for (size_t k = 0; k < r.want.size(); k++)
            EXPECT_EQ(res.tcoef[k], r.want[k]) << k;
    }
}

// Values no camera has, which would reach every distance: coefficients
// that are not numbers or beyond a whole period per degree, and a wiggle
// model that is not a number. The load fails and leaves the record empty.
TEST_F(EpcLoad, HostileModelValuesFailTheLoad)
{
    auto wiggle = [](float a, float w, float p, float o) {
        vzt::DrnuDesc d;
        d.freq = k20;
        d.w = 6;
        d.h = 4;
        const float wig[4] = {a, w, p, o};
        return vzt::drnu_table_data(d, true, 1000, 0, ramp(48, 1.0f), wig);
    };
    struct {
        int line;
        const char *label;
        Buf drnu, temp; // temp empty: none
        uint8_t temp_type;
        const char *log;
    } rows[] = {
        {__LINE__, "huge camera-board coefficient", table_block(k20, 6, 4, 1.0f),
         temp_coef_block(k20, {5, 5, 1e20f, 1, 1, 0}), 6, "temp coef [2]=1e+20"},
        {__LINE__, "huge negative first coefficient", table_block(k20, 6, 4, 1.0f),
         temp_coef_block(k20, {-1e20f, 5, 5, 1, 1, 0}), 6, "temp coef [0]=-1e+20"},
        {__LINE__, "just beyond a period per degree", table_block(k20, 6, 4, 1.0f),
         temp_coef_block(k20, {5, 5, 5, 32769, 1, 0}), 6, "temp coef [3]=32769"},
        {__LINE__, "not a number", table_block(k20, 6, 4, 1.0f),
         temp_coef_block(k20, {NAN, 3, 4, 5}), 6, "temp coef [0]=nan"},
        {__LINE__, "infinite frame-rate term", table_block(k20, 6, 4, 1.0f),
         temp_coef_block(k20, {5, 5, 5, 5, INFINITY}), 6, "temp coef [4]=inf"},
        {__LINE__, "wiggle amplitude not a number", wiggle(NAN, 0.001f, 0, 0), {}, 0,
         "wiggle model not finite"},
        {__LINE__, "wiggle frequency infinite", wiggle(3, INFINITY, 0, 0), {}, 0,
         "wiggle model not finite"},
        {__LINE__, "wiggle phase not a number", wiggle(3, 0.001f, NAN, 0), {}, 0,
         "wiggle model not finite"},
        {__LINE__, "wiggle offset infinite", wiggle(3, 0.001f, 0, -INFINITY), {}, 0,
         "wiggle model not finite"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << r.line << ": " << r.label);
        CalibFileBuilder b;
        b.block(3, r.drnu);
        if (r.temp_type)
            b.block(r.temp_type, r.temp);
        vzt::LogCapture log;
        calib_drnu_result_init(&res);
        EXPECT_EQ(load(b, 0), -1);
        EXPECT_TRUE(empty());
        EXPECT_TRUE(log.has("[ERR]")) << log.text();
        EXPECT_TRUE(log.has(r.log)) << log.text();
    }
    // The bound itself is taken.
    CalibFileBuilder b;
    b.block(3, table_block(k20, 6, 4, 1.0f)).block(6, temp_coef_block(k20, {5, 5, 5, -32768, 1}));
    EXPECT_EQ(load(b, 0), (int32_t)k20);
    EXPECT_EQ(res.tcoef[3], -32768.0f);
}

// Wanted 20 MHz: a block at or above it beats one below, whichever comes
// first; a block at the wanted frequency is kept.
TEST_F(EpcLoad, TemperatureBlockChoice)
{
    struct {
        int line;
        std::vector<uint32_t> freqs;
        uint32_t want, kept;
    } rows[] = {
        {__LINE__, {24000000, 18000000}, k20, 24000000},
        {__LINE__, {18000000, 24000000}, k20, 24000000},
        {__LINE__, {k20, 24000000}, k20, k20},
        {__LINE__, {24000000, k20}, k20, k20},
        {__LINE__, {16000000, 18000000}, k20, 16000000},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.line);
        CalibFileBuilder b;
        b.block(3, table_block(r.want, 6, 4, 1.0f));
        for (uint32_t f : r.freqs)
            b.block(6, temp_coef_block(f, {40, 3, 5, 6, (float)(f / 1000000)}));
        calib_drnu_result_init(&res);
        ASSERT_EQ(load(b, r.want), (int32_t)r.want);
        EXPECT_EQ(+res.tdesc.freq, r.kept);
        EXPECT_EQ(res.tcoef[4], (float)(r.kept / 1000000));
    }
}

TEST(EpcRecord, InitMatchAndFree)
{
    calib_drnu_result_t r;
    std::memset(&r, 0x5A, sizeof r);
    r.tbl = nullptr;
    r.lens = nullptr;
    calib_drnu_result_init(&r);
    EXPECT_EQ(+r.rdesc.gscale, 1000);
    EXPECT_EQ(+r.rdesc.goffset, 0);
    EXPECT_EQ(calib_drnu_result_match(&r, nullptr), 0u);
    EXPECT_EQ(calib_drnu_result_match(nullptr, nullptr), 0u);
    calib_drnu_result_init(nullptr);
    calib_drnu_result_unload(nullptr);
}

} // namespace
