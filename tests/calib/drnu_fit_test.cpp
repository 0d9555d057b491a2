// DRNU fitting against a forward model: per-pixel slopes and offsets are
// chosen, the phases a camera with that error would report are computed
// (quantised, scaled, and for old files stored in the sensor's row order
// and one pixel early), written as a type 1 block, and calib_load must give
// the chosen slopes and offsets back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/vz_log.h"
#include "calib/vz_calib_epc.h"
#include "calib_file_builder.h"
#include "log_capture.h"
#include "scene_synth.h"
#include "vz_test_util.h"

namespace {

struct Scene {
    uint32_t freq;
    uint32_t w, h;
    uint32_t scale;
    uint8_t ver, data_ver;
    // Reference i: distance (mm) and delay-step counters.
    std::vector<double> dist_mm;
    std::vector<int> nc, nf;
    double k_nc = 0, k_nf = 0; // mm per coarse / fine delay step
    bool old_ref = false;      // data version <= 141: one distance, from the description
    uint32_t seed = 1;
    // Distances along the optical axis: each pixel sees the ray length
    // through it (pinhole with these intrinsics).
    bool axial = false;
    double cx = 0, cy = 0, fx = 1, fy = 1;
};

struct Truth {
    std::vector<double> slope, offset; // true layout, row-major
};

double range_mm(uint32_t f) { return (double)(float)(149896224000.0 / (double)(float)f); }

// Phases of one reference in the true layout, from the scene synthesizer's
// camera: a pixel with correction (s, o) measures a with o + s*a = true
// distance.
std::vector<double> phases(const Scene &sc, const Truth &t, double ref_mm, double steps_mm)
{
    const double R = range_mm(sc.freq);
    vzt::synth::CameraError cam;
    cam.slope = t.slope;
    cam.offset = t.offset;
    std::vector<double> p(sc.w * sc.h);
    for (size_t i = 0; i < p.size(); i++) {
        double d = ref_mm;
        if (sc.axial) {
            const double u = ((double)(i % sc.w) - sc.cx) / sc.fx, v = ((double)(i / sc.w) - sc.cy) / sc.fy;
            d = ref_mm * std::sqrt(u * u + v * v + 1.0);
        }
        p[i] = vzt::synth::raw_phase_units(cam, i, d + steps_mm, R);
    }
    return p;
}

// The sensor's order of an old 320 x 240 image: file row i < h/2 holds
// true row h-2-2i, the others true row 2(i-h/2)+1.
std::vector<double> to_sensor_rows(const std::vector<double> &img, uint32_t w, uint32_t h)
{
    std::vector<double> out(img.size());
    for (uint32_t i = 0; i < h; i++) {
        const uint32_t src = i < h / 2 ? h - 2 - 2 * i : 2 * (i - h / 2) + 1;
        std::memcpy(&out[(size_t)i * w], &img[(size_t)src * w], w * sizeof(double));
    }
    return out;
}

// Old files store every row pair one pixel early (the pair's first pixel is
// lost, its last one unknown).
std::vector<double> one_pixel_early(const std::vector<double> &img, uint32_t w)
{
    std::vector<double> out(img.size(), 0.0);
    for (size_t g = 0; g < img.size(); g += 2 * (size_t)w)
        for (size_t j = 0; j + 1 < 2 * (size_t)w; j++)
            out[g + j] = img[g + j + 1];
    return out;
}

vzt::Buf scene_block(const Scene &sc, const Truth &t, vzt::DrnuDesc &d)
{
    d.freq = sc.freq;
    d.w = sc.w;
    d.h = sc.h;
    d.scale = sc.scale;
    d.nref = (int8_t)sc.dist_mm.size();
    d.flag3 = sc.axial ? 1 : 0;
    d.cx = sc.cx;
    d.cy = sc.cy;
    d.fx = sc.fx;
    d.fy = sc.fy;
    if (sc.old_ref) {
        const float cm = (float)(sc.dist_mm[0] / 10.0);
        std::memcpy(&d.f13, &cm, 4);
    }
    std::vector<vzt::DrnuRecord> recs;
    for (size_t r = 0; r < sc.dist_mm.size(); r++) {
        std::vector<double> p =
            phases(sc, t, sc.dist_mm[r], sc.k_nc * sc.nc[r] + sc.k_nf * sc.nf[r]);
        if (sc.data_ver <= 141 && sc.w == 320 && sc.h == 240)
            p = to_sensor_rows(p, sc.w, sc.h);
        if (sc.ver <= 149)
            p = one_pixel_early(p, sc.w);
        vzt::DrnuRecord rec;
        rec.ref_um = (int32_t)std::lround(sc.dist_mm[r] * 1000.0);
        // Old data carries no counters: the fit numbers the references.
        rec.nc = sc.old_ref ? 0 : (uint8_t)sc.nc[r];
        rec.nf = sc.old_ref ? 0 : (uint8_t)sc.nf[r];
        for (double v : p) {
            const double stored = std::floor(std::fmod(v, 65536.0) * sc.scale / 32768.0 + 0.5);
            rec.phase.push_back((uint16_t)stored);
        }
        recs.push_back(rec);
    }
    return vzt::drnu_ref_data(d, sc.data_ver >= 142, recs);
}

// Random corrections, the 5 x 5 centre window exact (slope 1, offset 0) as
// on a flat target the global model is taken from.
Truth make_truth(const Scene &sc)
{
    std::mt19937 rng(sc.seed);
    std::uniform_real_distribution<double> ds(0.95, 1.05), dof(-40.0, 40.0);
    Truth t;
    for (uint32_t y = 0; y < sc.h; y++) {
        for (uint32_t x = 0; x < sc.w; x++) {
            const bool centre = y + 2 >= sc.h / 2 && y <= sc.h / 2 + 2 && x + 2 >= sc.w / 2 &&
                                x <= sc.w / 2 + 2;
            t.slope.push_back(centre ? 1.0 : ds(rng));
            t.offset.push_back(centre ? 0.0 : dof(rng));
        }
    }
    return t;
}

class DrnuFit : public ::testing::Test {
protected:
    vzt::TempDir dir;
    calib_drnu_result_t res{};
    void TearDown() override { calib_drnu_result_unload(&res); }

    int32_t load(const Scene &sc, const Truth &t)
    {
        vzt::DrnuDesc d;
        return load_block(sc, scene_block(sc, t, d));
    }

    // Writes 'data' as the one DRNU block of a file and loads it into res.
    int32_t load_block(const Scene &sc, const vzt::Buf &data)
    {
        vzt::CalibFileBuilder b;
        b.ver = sc.ver;
        b.data_ver = sc.data_ver;
        b.block(1, data);
        const std::string path = dir.file("p.bin");
        b.write(path);
        calib_drnu_result_init(&res);
        return calib_load(path.c_str(), 0, &res, nullptr, nullptr);
    }
};

// Pixels whose first value an old file lost take their right neighbour's
// correction: the fit sees that pixel's phases twice.
Truth expected_after_loss(const Scene &sc, const Truth &t)
{
    if (sc.ver > 149)
        return t;
    Truth e = t;
    for (uint32_t i = 0; i < sc.h; i += 2) {
        // File row i, pixel 0 carries file pixel 1 of the same row.
        auto true_row = [&](uint32_t fr) {
            if (sc.data_ver <= 141 && sc.w == 320 && sc.h == 240)
                return fr < sc.h / 2 ? sc.h - 2 - 2 * fr : 2 * (fr - sc.h / 2) + 1;
            return fr;
        };
        const size_t dst = (size_t)true_row(i) * sc.w, src = dst + 1;
        e.slope[dst] = t.slope[src];
        e.offset[dst] = t.offset[src];
    }
    return e;
}

// An 8 x 8 block of new data at 20 MHz, phase scale 30000.
Scene small_scene()
{
    Scene sc;
    sc.w = sc.h = 8;
    sc.freq = 20000000;
    sc.scale = 30000;
    sc.ver = 150;
    sc.data_ver = 142;
    return sc;
}

// The 8 x 8 block at 20 MHz, phase scale 32768, of three distances with
// three delay settings each.
Scene nine_ref_scene()
{
    Scene sc = small_scene();
    sc.scale = 32768;
    sc.dist_mm = {1000, 1000, 1000, 1600, 1600, 1600, 2200, 2200, 2200};
    sc.nc = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    sc.nf = {0, 1, 0, 0, 1, 0, 0, 1, 0};
    sc.k_nc = 37.0;
    sc.k_nf = 9.0;
    return sc;
}

TEST_F(DrnuFit, RecoversPerPixelCorrections)
{
    Scene base = small_scene();
    // Three distances, four delay settings at the first: phases rise from
    // reference to reference, as the unwrapping expects.
    base.dist_mm = {1000, 1000, 1000, 1000, 1600, 1600, 1600, 1600, 2200, 2200, 2200, 2200};
    base.nc = {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1};
    base.nf = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    base.k_nc = 37.0;
    base.k_nf = 9.0;

    struct Row {
        int line;
        const char *label;
        Scene sc;
    };
    std::vector<Row> rows;
    rows.push_back({__LINE__, "new data, scale 30000", base});
    {
        // 60 MHz: the far references pass 65536 phase units and wrap.
        Scene s = base;
        s.freq = 60000000;
        s.scale = 32768;
        s.dist_mm = {2000, 2000, 2000, 2000, 3700, 3700, 3700, 3700, 5400, 5400, 5400, 5400};
        s.seed = 2;
        rows.push_back({__LINE__, "new data, wrapped phases", s});
    }
    {
        Scene s = base;
        s.ver = 149; // one pixel early in every row pair
        s.seed = 3;
        rows.push_back({__LINE__, "new data, old file version", s});
    }
    {
        Scene s = base;
        s.axial = true;
        s.cx = 3.5;
        s.cy = 4.0;
        s.fx = 40.0;
        s.fy = 50.0;
        s.seed = 5;
        rows.push_back({__LINE__, "axial distances to ray lengths", s});
    }
    {
        // Old data on the 320 x 240 sensor: sensor row order, one target
        // distance, the references told apart by the coarse delay only.
        Scene s;
        s.w = 320;
        s.h = 240;
        s.freq = 20000000;
        s.scale = 30000;
        s.ver = 149;
        s.data_ver = 141;
        s.old_ref = true;
        s.dist_mm.assign(6, 1000.0);
        s.nc = {0, 1, 2, 3, 4, 5};
        s.nf.assign(6, 0);
        s.k_nc = 300.0;
        s.seed = 4;
        rows.push_back({__LINE__, "old data 320x240", s});
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << "line " << row.line << ": " << row.label);
        const Scene &sc = row.sc;
        const Truth t = make_truth(sc);
        ASSERT_EQ(load(sc, t), (int32_t)sc.freq);
        ASSERT_NE(res.tbl, nullptr);
        EXPECT_EQ(+res.desc.w, sc.w);
        EXPECT_EQ(+res.desc.h, sc.h);
        EXPECT_EQ((uint32_t)res.roi.erow, sc.h - 1);
        EXPECT_EQ((uint32_t)res.roi.ecol, sc.w - 1);
        EXPECT_EQ(res.roi_applied, 0);
        // The centre is exact, so the global model is the identity (the
        // centre's rays are a little longer than the axis).
        if (!sc.axial) {
            EXPECT_NEAR(res.rdesc.gscale, 1000, 1);
            EXPECT_NEAR(res.rdesc.goffset, 0, 1);
            EXPECT_LT(+res.rdesc.wig_amp, 1.0f);
        }
        const Truth e = expected_after_loss(sc, t);
        const size_t npx = (size_t)sc.w * sc.h;
        int off = 0;
        for (size_t i = 0; i < npx; i++) {
            if (std::fabs(res.tbl[i] - e.slope[i]) > 2e-3 ||
                std::fabs(res.tbl[npx + i] - e.offset[i]) > 2.0) {
                if (off++ < 5)
                    ADD_FAILURE() << "pixel " << i % sc.w << "," << i / sc.w << ": slope "
                                  << res.tbl[i] << " want " << e.slope[i] << ", offset "
                                  << res.tbl[npx + i] << " want " << e.offset[i];
            }
        }
        EXPECT_EQ(off, 0);
        calib_drnu_result_unload(&res);
    }
}

// An offset beyond the range is reduced into it: every pixel 2.5 ranges
// off (the references 2.5 ranges beyond what the phases say) gives a global
// offset of trunc(0.5 R) and per-pixel offsets of 0.5 R, not 2.5 R.
TEST_F(DrnuFit, OffsetOfTwoAndAHalfRangesIsReducedIntoOne)
{
    Scene sc = small_scene();
    const double R = range_mm(sc.freq), o = 2.5 * R;
    sc.dist_mm = {o + 1000, o + 1000, o + 1600, o + 1600, o + 2200, o + 2200};
    sc.nc = {0, 1, 0, 1, 0, 1};
    sc.nf = {0, 0, 0, 0, 0, 0};
    sc.k_nc = 37.0;
    Truth t;
    t.slope.assign((size_t)sc.w * sc.h, 1.0);
    t.offset.assign((size_t)sc.w * sc.h, o);
    ASSERT_EQ(load(sc, t), (int32_t)sc.freq);
    ASSERT_NE(res.tbl, nullptr);
    EXPECT_NEAR(res.rdesc.gscale, 1000, 1);
    EXPECT_NEAR(res.rdesc.goffset, std::trunc(0.5 * R), 1.0);
    const size_t npx = (size_t)sc.w * sc.h;
    for (size_t i = 0; i < npx; i++) {
        ASSERT_NEAR(res.tbl[i], 1.0, 2e-3) << "pixel " << i;
        ASSERT_NEAR(res.tbl[npx + i], 0.5 * R, 2.0) << "pixel " << i;
    }
}

// A pixel whose phases do not follow a line takes the global model; the
// ninth and later such pixels are counted, not listed.
TEST_F(DrnuFit, NoisyPixelsTakeTheGlobalModel)
{
    const Scene sc = nine_ref_scene();
    const Truth t = make_truth(sc);
    vzt::DrnuDesc d;
    vzt::Buf data = scene_block(sc, t, d);
    // Rows 0 and 1 (16 pixels): one reference replaced by a constant phase.
    const size_t rec = 20 + 2 * 64, desc = 85;
    for (size_t i = 0; i < 16; i++) {
        const size_t at = desc + 4 * rec + 20 + 2 * i;
        data[at] = 0;
        data[at + 1] = 0;
    }
    vzt::LogCapture log(LOG_LEVEL_NOTICE2);
    ASSERT_EQ(load_block(sc, data), 20000000);
    const float sl = (float)res.rdesc.gscale / 1000.0f;
    for (size_t i = 0; i < 16; i++)
        EXPECT_NEAR(res.tbl[i], sl, 1.5e-3) << i;
    const std::string txt = log.text();
    size_t listed = 0;
    for (size_t at = txt.find(" bad blk[r="); at != std::string::npos;
         at = txt.find(" bad blk[r=", at + 1))
        listed++;
    EXPECT_EQ(listed, 8u);
    EXPECT_NE(txt.find("bad blk total cnt: 16"), std::string::npos) << txt;
}

} // namespace

namespace {

// Lens values that make every ray length non-finite (fx = fy = 0): no
// pixel fit is a number, so every pixel takes the global model.
TEST_F(DrnuFit, NonFinitePixelFitsTakeTheGlobalModel)
{
    const Scene sc = nine_ref_scene();
    const Truth t = make_truth(sc);
    vzt::DrnuDesc d;
    vzt::Buf data = scene_block(sc, t, d);
    data[24] = 1; // flag byte 3: axial distances
    for (size_t at : {60u, 68u}) // fx, fy (block offsets 65, 73)
        std::memset(&data[at], 0, 8);
    ASSERT_EQ(load_block(sc, data), 20000000);
    const float sl = (float)res.rdesc.gscale / 1000.0f;
    for (size_t i = 0; i < 128; i++)
        ASSERT_TRUE(std::isfinite(res.tbl[i])) << i;
    for (size_t i = 0; i < 64; i++) {
        EXPECT_NEAR(res.tbl[i], sl, 1.5e-3) << i;
        EXPECT_NEAR(res.tbl[64 + i], res.rdesc.goffset, 1.0) << i;
    }
}

} // namespace
