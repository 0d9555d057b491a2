// The EPC four-DCS distance members' vector forms against their scalar
// loops, to the bit: random samples with the converter's range edges, pairs
// on the rounding edge of the arctangent table's index, random calibrations
// with extreme constants (which send whole frames to the scalar loop), and
// the synthesizer's frames through the public kernels; the decoder's
// amplitude post-filters likewise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "algo/vz_cpu.h"
#include "calib_file_builder.h"
#include "drv/vz_epc.h"
#include "drv/vz_epc_dist.h"
#include "drv/vz_epc_post.h"
#include "drv/vz_epc_px.h"
#include "epc_fixture.h"
#include "scene_synth.h"
#include "vz_test_util.h"

namespace {

using namespace epc;

// Pairs (x, y), |x|, |y| <= 4091, whose folded index (y' << 12) / x' lies
// on an integer or one unit of the numerator below one: where a quotient
// rounded up would read the next table entry.
std::vector<std::pair<int32_t, int32_t>> index_edges(std::mt19937 &rng, size_t count)
{
    std::vector<std::pair<int32_t, int32_t>> out;
    std::uniform_int_distribution<int32_t> den(2, 8182);
    while (out.size() < count) {
        const int32_t t = den(rng);
        for (int32_t u = 1; u < t; u++) {
            const int64_t r = ((int64_t)u << 12) % t;
            if (r != 0 && r != t - 1)
                continue;
            int32_t x, y;
            if (t <= 4091 && rng() % 2) { // first octant, no fold
                x = t;
                y = u;
            } else if ((t + u) % 2 == 0 && (t + u) / 2 <= 4091) { // folded: t = x + y, u = y - x
                y = (t + u) / 2;
                x = (t - u) / 2;
            } else {
                continue;
            }
            for (int q = (int)(rng() % 4); q > 0; q--) { // a quarter turn keeps the index
                const int32_t s = x;
                x = -y;
                y = s;
            }
            out.push_back({x, y});
            if (out.size() == count)
                break;
        }
    }
    return out;
}

// Four planes (and an ambient image) of n pixels: random samples, range
// edges, samples below the ambient value, and index-edge pairs.
struct Planes {
    std::vector<uint16_t> d[4], amb;
    Planes(std::mt19937 &rng, size_t n, bool binned)
    {
        for (auto &p : d)
            p.resize(n);
        amb.resize(n);
        const auto edges = index_edges(rng, n / 3 + 1);
        const int sh = binned ? 4 : 0;
        static const uint16_t special[] = {0, 1, 2, 3, 4092, 4093, 4094, 4095, 4096, 65535};
        for (size_t i = 0; i < n; i++) {
            amb[i] = rng() % 4 == 0 ? (uint16_t)(rng() % 300) : 0;
            const unsigned kind = rng() % 8;
            uint16_t v[4];
            if (kind < 3) { // an edge pair placed inside the range
                const auto e = edges[i % edges.size()];
                const int32_t c0 = 2 + (int32_t)(rng() % 4092), c1 = 2 + (int32_t)(rng() % 4092);
                int32_t c2 = c0 + e.first, c3 = c1 + e.second;
                const int32_t s0 = c2 < 2 ? 2 - c2 : c2 > 4093 ? 4093 - c2 : 0;
                const int32_t s1 = c3 < 2 ? 2 - c3 : c3 > 4093 ? 4093 - c3 : 0;
                v[0] = (uint16_t)(c0 + s0), v[2] = (uint16_t)(c2 + s0);
                v[1] = (uint16_t)(c1 + s1), v[3] = (uint16_t)(c3 + s1);
                for (auto &s : v)
                    s = (uint16_t)(s << sh);
                amb[i] = 0;
            } else if (kind == 3) { // range edges
                for (auto &s : v)
                    s = (uint16_t)(special[rng() % 10] << sh);
            } else {
                for (auto &s : v)
                    s = (uint16_t)(binned ? rng() % 65536 : rng() % 4096);
            }
            for (int k = 0; k < 4; k++)
                d[k][i] = v[k];
        }
    }
    Dcs4 dcs4(bool binned, bool with_amb, bool amb_first) const
    {
        return Dcs4{d[0].data(), d[1].data(), d[2].data(), d[3].data(),
                    with_amb ? amb.data() : nullptr, binned, amb_first};
    }
};

struct Out {
    std::vector<uint16_t> dist;
    std::vector<uint32_t> amp;
    explicit Out(size_t n) : dist(n, 0xBEEF), amp(n, 0xDEADBEEF) {}
    bool operator==(const Out &o) const { return dist == o.dist && amp == o.amp; }
};

// A random calibration: scale, offsets, wiggle, system calibration and
// temperature correction, sometimes far outside a real camera's.
Calib random_calib(std::mt19937 &rng, int round)
{
    std::uniform_real_distribution<float> u(0, 1);
    Calib k{};
    k.atan = vz_tof_atan_lut();
    k.sinl = vz_tof_sin_lut();
    static const int64_t ranges[] = {12491, 6245, 24982, 1, 65535, 199861, 1 << 20};
    k.R = ranges[round % 7];
    k.P = (int64_t)(rng() % 401) - 200;
    k.K = (int64_t)(32768 * (0.9f + 0.2f * u(rng)));
    k.S = (int64_t)(rng() % 101) - 50;
    if (round % 3 == 0)
        k.K = 32768, k.S = 0;
    k.aw = 40.0f + 50.0f * u(rng);
    k.ww = 0.001f + 0.01f * u(rng);
    k.pw = 6.0f * u(rng) - 3.0f;
    k.ow = 10.0f * u(rng) - 5.0f;
    k.gscale = 950 + (int64_t)(rng() % 100);
    k.O = (int64_t)(rng() % 101) - 50;
    k.tc = 200.0f * u(rng) - 100.0f;
    switch (round % 11) { // constants the vector forms hand back to the scalar loop
    case 5: k.K = 1 << 22; break;
    case 6: k.S = (int64_t)1 << 30; break;
    case 7: k.tc = 3e9f; break;
    case 8: k.ww = 1e7f; break; // sine arguments beyond 2^31 table steps
    case 9: k.P = 70000; break;
    case 10: k.P = -70000; break;
    default: break;
    }
    return k;
}

class EpcDistSse : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vz_cpu_sse41())
            GTEST_SKIP() << "no SSE4.1";
    }
};

TEST_F(EpcDistSse, MembersEqualScalarOnRandomAndEdgeInputs)
{
    std::mt19937 rng(33);
    std::uniform_real_distribution<float> us(0.95f, 1.05f), uo(-50.0f, 50.0f);
    for (int round = 0; round < 120; round++) {
        // Widths 1 .. 17 and heights 1 .. 5, then whole frames.
        const size_t n = round < 85 ? (size_t)(1 + round % 17) * (size_t)(1 + round % 5)
                                    : 4000 + (size_t)(rng() % 64);
        const bool binned = round % 4 == 1, with_amb = round % 2 == 0;
        const Planes pl(rng, n, binned);
        const Calib k = random_calib(rng, round);
        std::vector<float> tbl(2 * n);
        for (size_t i = 0; i < n; i++) {
            tbl[i] = us(rng);
            tbl[n + i] = uo(rng);
        }
        if (round % 13 == 12) // a broken table: NaN and huge entries
            for (size_t i = 0; i < n; i += 3)
                tbl[i] = i % 2 ? NAN : 1e12f;
        SCOPED_TRACE(::testing::Message() << "round " << round << ", " << n << " pixels");

        const NoCalib nc{k.R, k.P};
        const Dcs4 s0 = pl.dcs4(binned, false, false);
        Out a(n), b(n);
        dcs4_run(s0, nc, a.dist.data(), a.amp.data(), 0, n);
        dcs4_nocalib_sse41(s0, nc, b.dist.data(), b.amp.data(), n);
        EXPECT_TRUE(a == b) << "uncalibrated";

        const BasicFloat bf(k);
        const Dcs4 s1 = pl.dcs4(binned, with_amb, true);
        Out c(n), d(n);
        dcs4_run(s1, bf, c.dist.data(), c.amp.data(), 0, n);
        dcs4_basic_sse41(s1, bf, d.dist.data(), d.amp.data(), n);
        EXPECT_TRUE(c == d) << "global model";

        const Drnu px{k, (int64_t)ftrunc(k.tc), tbl.data(), tbl.data() + n};
        const Dcs4 s2 = pl.dcs4(binned, with_amb, false);
        Out e(n), f(n);
        dcs4_run(s2, px, e.dist.data(), e.amp.data(), 0, n);
        dcs4_drnu_sse41(s2, px, f.dist.data(), f.amp.data(), n);
        EXPECT_TRUE(e == f) << "per-pixel table";
        if (HasFailure())
            return;
    }
}

TEST_F(EpcDistSse, SineIndexOnItsRoundingEdge)
{
    // Sine arguments whose table index, formed in float, would differ from
    // the double-precision one: a per-pixel offset of a with slope 0, Ww 1
    // and Pw 0 makes a the argument.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> ua(-3000.0f, 3000.0f);
    std::vector<float> args;
    for (int it = 0; it < 1000000 && args.size() < 64; it++) {
        const float a = std::trunc(ua(rng)); // d is an integer in the pipeline
        const float m = std::fabs(a) * 1303.7972938088067f + 0.5f;
        const double md = std::fabs((double)a) * 1303.7972938088067 + 0.5;
        if ((int64_t)m != (int64_t)md)
            args.push_back(a);
    }
    ASSERT_FALSE(args.empty());
    const size_t n = args.size();
    Calib k{};
    k.atan = vz_tof_atan_lut();
    k.sinl = vz_tof_sin_lut();
    k.R = 12491;
    k.K = 32768;
    k.aw = 1000.0f;
    k.ww = 1.0f;
    std::vector<float> tbl(2 * n, 0.0f);
    for (size_t i = 0; i < n; i++)
        tbl[n + i] = args[i];
    std::vector<uint16_t> d[4];
    for (auto &p : d)
        p.assign(n, 2048);
    const Dcs4 s{d[0].data(), d[1].data(), d[2].data(), d[3].data(), nullptr, false, false};
    const Drnu px{k, 0, tbl.data(), tbl.data() + n};
    Out a(n), b(n);
    dcs4_run(s, px, a.dist.data(), a.amp.data(), 0, n);
    dcs4_drnu_sse41(s, px, b.dist.data(), b.amp.data(), n);
    EXPECT_EQ(a.dist, b.dist);
}

// The synthesizer's frame of a calibrated camera through the public
// kernels, each path forced in turn.
TEST_F(EpcDistSse, SynthesizedFramesThroughTheKernels)
{
    using namespace vzt::synth;
    constexpr uint32_t W = 320, H = 240, N = W * H;
    Scene scene = Scene::plane(W, H, 1800.0, 900.0, 3.0, 2.0);
    CameraError cam;
    cam.gslope = 1.01;
    cam.goffset = 12.0;
    cam.wig_amp = 8.0;
    cam.wig_omega = 0.002;
    cam.randomise(W, H, 0.02, 20.0, 3);
    Capture cap;
    cap.noise = 2.0;
    const EpcFrame fr = epc_frame(scene, cam, EpcLayout{}, cap);
    vzt::TempDir dir;
    const std::string path = dir.file("c.bin");
    vzt::CalibFileBuilder b;
    b.block(3, epc_drnu_block(cam, cap.freq, W, H));
    b.write(path);
    vzt::EpcRow row;
    ASSERT_EQ(row.mount(path), 1);
    row.p->temp_cb = cam.ref_cb + 7;
    row.p->temp_ib = cam.ref_ib - 3;
    for (uint32_t i = 0; i < N; i += 7)
        row.p->ambient_buf[i] = (uint16_t)(i % 40);
    using Kernel = bool (*)(vezor_drv_t *, uint16_t *, uint32_t *, const uint16_t *, uint32_t,
                            uint32_t, uint32_t);
    const struct {
        int line;
        const char *what;
        Kernel k;
    } kernels[] = {
        {__LINE__, "uncalibrated", epc_calc_dist_nocalib},
        {__LINE__, "global model", epc_calc_dist_calib_basic},
        {__LINE__, "per-pixel table", epc_calc_dist_calib_drnu},
    };
    for (const auto &kn : kernels) {
        Out o[2] = {Out(N), Out(N)};
        for (int path = 1; path <= 2; path++) {
            epc_dist_force_path(path);
            ASSERT_TRUE(kn.k(&row.drv, o[path - 1].dist.data(), o[path - 1].amp.data(),
                             fr.raw.data(), W, H, 4))
                << "line " << kn.line;
        }
        epc_dist_force_path(0);
        EXPECT_TRUE(o[0] == o[1]) << "line " << kn.line << ": " << kn.what;
    }
}

} // namespace

namespace {

// The decoder's amplitude post-filters: random amplitudes with every
// threshold of the band and of the hysteresis band (and one either side),
// 0 and the u32 extremes; settings from none to beyond half the range
// (empty bands); state bytes as left by earlier frames.
TEST_F(EpcDistSse, AmplitudeFiltersEqualScalar)
{
    std::mt19937 rng(71);
    static const int64_t mins[] = {0, 1, 30, 100, 1023, 1024, 1025, 2047, 2048, 3000, 65535};
    static const int64_t hyst[] = {0, 1, 10, 50, 1000, 65535};
    for (int round = 0; round < 400; round++) {
        const int64_t m = mins[round % 11], hy = hyst[(round / 11) % 6];
        const bool with_hyst = round % 3 != 0;
        MinAmp f{m * m, (2048 - m) * (2048 - m), with_hyst ? hy * hy : 0, nullptr};
        const int64_t edges[] = {f.lo, f.hi, f.lo - f.h2, f.hi + f.h2};
        const size_t n = round < 200 ? (size_t)(1 + round % 41) : 1000 + (size_t)(rng() % 64);
        std::vector<uint32_t> amp(n);
        for (auto &a : amp) {
            const unsigned kind = rng() % 6;
            if (kind < 3) {
                const int64_t v = edges[rng() % 4] + (int64_t)(rng() % 3) - 1;
                a = v < 0 ? 0 : v > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)v;
            } else if (kind == 3) {
                static const uint32_t ext[] = {0, 1, 0x7FFFFFFF, 0x80000000, UINT32_MAX};
                a = ext[rng() % 5];
            } else {
                a = (uint32_t)(rng() % (4 * (uint64_t)f.hi + 4 * (uint64_t)f.h2 + 2));
            }
        }
        std::vector<uint16_t> img(n);
        for (auto &v : img)
            v = (uint16_t)rng();
        std::vector<uint8_t> st(n);
        for (auto &b : st)
            b = (uint8_t)(rng() % 3);
        SCOPED_TRACE(::testing::Message() << "round " << round << ", min " << m << ", hysteresis "
                                          << hy << (with_hyst ? "" : " (off)") << ", " << n << " pixels");
        std::vector<uint16_t> a_img = img, b_img = img;
        std::vector<uint8_t> a_st = st, b_st = st;
        minamp_run(f, a_img.data(), amp.data(), with_hyst ? a_st.data() : nullptr, 0, n);
        minamp_sse41(f, b_img.data(), amp.data(), with_hyst ? b_st.data() : nullptr, n);
        EXPECT_EQ(a_img, b_img) << "minimum amplitude";
        EXPECT_EQ(a_st, b_st) << "hysteresis state";
        a_img = img;
        b_img = img;
        invalid_run(a_img.data(), amp.data(), 0, n);
        invalid_sse41(b_img.data(), amp.data(), n);
        EXPECT_EQ(a_img, b_img) << "invalid pixels";
        if (HasFailure())
            return;
    }
}

} // namespace
