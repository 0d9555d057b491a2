// The IMX570 packed members' vector loops against their scalar loops, to the
// bit: random planes with pairs on the rounding edge of the arctangent
// index, sine arguments on the rounding edge of the sine index, random and
// extreme gains and offsets, every split of a plane into vector steps and
// tail; then the synthesizer's frames through the public kernels for every
// packed member and calibration level.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "algo/vz_cpu.h"
#include "calib_file_builder.h"
#include "drv/vz_imx.h"
#include "drv/vz_imx_dist.h"
#include "imx_budget.h"
#include "imx_rig.h"
#include "scene_imx.h"
#include "vz_test_util.h"

namespace {

using vzt::ImxRig;

// Packs signed 12-bit values, four per three little-endian words.
std::vector<uint8_t> pack(const std::vector<int32_t> &v)
{
    std::vector<uint8_t> out;
    for (size_t g = 0; g + 4 <= v.size(); g += 4) {
        uint64_t bits = 0;
        for (int k = 0; k < 4; k++)
            bits |= (uint64_t)(v[g + k] & 0xFFF) << (12 * k);
        for (int b = 0; b < 6; b++)
            out.push_back((uint8_t)(bits >> (8 * b)));
    }
    return out;
}

// A pair (x, y), |x|, |y| <= 2048, whose folded index (u 4096) / t lies on
// an integer or one unit of the numerator below one, turned by a random
// number of quarter turns (which keep the index).
std::pair<int32_t, int32_t> index_edge(std::mt19937 &rng)
{
    for (;;) {
        const int32_t t = 2 + (int32_t)(rng() % 4095), u = 1 + (int32_t)(rng() % (uint32_t)(t - 1));
        const int64_t r = ((int64_t)u << 12) % t;
        if (r != 0 && r != t - 1)
            continue;
        int32_t x, y;
        if (t <= 2047 && rng() % 2) {
            x = t;
            y = u;
        } else if ((t + u) % 2 == 0) {
            y = (t + u) / 2;
            x = (t - u) / 2;
        } else {
            continue;
        }
        for (int q = (int)(rng() % 4); q > 0; q--) {
            const int32_t s = x;
            x = -y;
            y = s;
        }
        if (x >= -2048 && x <= 2047 && y >= -2048 && y <= 2047)
            return {x, y};
    }
}

// Floats a whose sine index formed in single precision differs from the
// double-precision one.
std::vector<float> sine_edges(std::mt19937 &rng, size_t count)
{
    std::uniform_real_distribution<float> ua(-4000.0f, 4000.0f);
    std::vector<float> out;
    for (int it = 0; it < 10000000 && out.size() < count; it++) {
        const float a = ua(rng);
        const float m = std::fabs(a) * 1303.7972938088067f + 0.5f;
        const double md = std::fabs((double)a) * 1303.7972938088067 + 0.5;
        if ((int64_t)m != (int64_t)md)
            out.push_back(a);
    }
    return out;
}

struct Planes {
    std::vector<uint8_t> p[4];
    Planes(std::mt19937 &rng, size_t n)
    {
        std::vector<int32_t> v[4];
        for (auto &pl : v)
            pl.resize(n);
        std::uniform_int_distribution<int> v12(-2048, 2047);
        for (size_t i = 0; i < n; i++)
            for (int s = 0; s < 2; s++) { // slot s: planes 2 s, 2 s + 1
                int32_t x, y;
                switch (rng() % 6) {
                case 0: std::tie(x, y) = index_edge(rng); break;
                case 1: x = (int32_t)(rng() % 3) * 2047 - 2048 + (int32_t)(rng() % 2), y = 0; break;
                case 2: x = 0, y = (rng() % 2) ? -2048 : 2047; break;
                default: x = v12(rng), y = v12(rng); break;
                }
                v[2 * s][i] = x;
                v[2 * s + 1][i] = y;
            }
        for (int k = 0; k < 4; k++)
            p[k] = pack(v[k]);
    }
    const uint8_t *const *ptrs() const
    {
        ptr[0] = p[0].data(), ptr[1] = p[1].data(), ptr[2] = p[2].data(), ptr[3] = p[3].data();
        return ptr;
    }
    mutable const uint8_t *ptr[4];
};

struct Out {
    std::vector<uint16_t> dist;
    std::vector<uint32_t> amp;
    explicit Out(size_t n) : dist(n, 0xBEEF), amp(n, 0xDEADBEEF) {}
    bool operator==(const Out &o) const { return dist == o.dist && amp == o.amp; }
};

class ImxDistVector : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vz_cpu_sse41())
            GTEST_SKIP() << "no SSE4.1";
    }
};

// Runs the three members both ways and compares.
void compare_members(const imx_slot_t s[2], const Planes &pl, size_t groups, const char *what)
{
    const size_t n = 4 * groups;
    const uint8_t *const *p = pl.ptrs();
    Out a(n), b(n);
    imx_dist_qi_scalar(&s[0], a.dist.data(), a.amp.data(), p[0], p[1], groups);
    imx_dist_qi_sse41(&s[0], b.dist.data(), b.amp.data(), p[0], p[1], groups);
    EXPECT_TRUE(a == b) << what << ": single";
    Out c(n), d(n);
    imx_dist_dfreq_scalar(&s[0], &s[1], c.dist.data(), c.amp.data(), p, groups);
    imx_dist_dfreq_sse41(&s[0], &s[1], d.dist.data(), d.amp.data(), p, groups);
    EXPECT_TRUE(c == d) << what << ": dual";
    Out e(n), f(n);
    imx_dist_hdr_scalar(&s[0], e.dist.data(), e.amp.data(), p, groups);
    imx_dist_hdr_sse41(&s[0], f.dist.data(), f.amp.data(), p, groups);
    EXPECT_TRUE(e == f) << what << ": HDR";
}

TEST_F(ImxDistVector, MembersEqualScalarOnRandomAndEdgeInputs)
{
    std::mt19937 rng(33);
    std::uniform_real_distribution<float> us(0.95f, 1.05f), uo(-50.0f, 50.0f), ua(40.0f, 89.0f);
    const int64_t gains[] = {32768, 0, 1, -32768, -30001, 65535, (int64_t)1 << 31,
                             ((int64_t)1 << 37) + 12345, -((int64_t)1 << 40) - 7};
    for (int round = 0; round < 150; round++) {
        const size_t groups = round < 40 ? 1 + (size_t)round : 200 + (size_t)(rng() % 8);
        const size_t n = 4 * groups;
        const Planes pl(rng, n);
        std::vector<float> tbl[2];
        for (auto &t : tbl) {
            t.resize(2 * n);
            for (size_t i = 0; i < n; i++)
                t[i] = us(rng), t[n + i] = uo(rng);
        }
        // A broken table: NaN, an entry beyond the int32 range, and entries
        // near 2^31 under a scale of 0, whose distances plus half a range
        // (the last with slot 1 just ahead: plus a range) pass 2^31 in the
        // dual frequency choice.
        const float broken[] = {NAN, 3e9f, 2147483520.0f, 2147482880.0f};
        if (round % 17 == 16)
            for (size_t i = 0; i < n; i += 3) {
                tbl[0][i] = tbl[1][i] = 0.0f;
                tbl[0][n + i] = broken[(i / 3) % 4];
                tbl[1][n + i] = broken[(i / 3 + 3) % 4];
            }
        imx_slot_t s[2];
        for (int k = 0; k < 2; k++) {
            imx_slot_t &x = s[k];
            x = imx_slot_t{};
            x.range = k ? 3747 : (round % 5 == 0 ? 65535 : 1249);
            if (round % 23 == 22)
                x.range = 70000; // beyond the vector path: scalar
            x.gain = round % 3 == 0 ? 32768 : gains[rng() % 9];
            x.ofs = (int32_t)(rng() % 70001) - 35000;
            x.tbl = round % 4 ? tbl[k].data() : nullptr;
            x.n = n;
            x.wig = round % 2;
            x.amp = ua(rng), x.omega = 0.02f, x.pha = -0.3f, x.wofs = 0.5f;
            if (round % 7 == 0)
                x.omega = 1e7f; // sine indices of huge arguments
            x.wrap = round % 3 != 1;
        }
        SCOPED_TRACE(::testing::Message() << "round " << round << ", " << groups << " groups");
        compare_members(s, pl, groups, "random");
        if (HasFailure())
            return;
    }
}

TEST_F(ImxDistVector, SineIndexOnItsRoundingEdge)
{
    // With table scale 0, the offset plane sets d1; Ww 1 and Pw 0 make it
    // the sine argument. A float index reads a neighbouring entry.
    std::mt19937 rng(9);
    const std::vector<float> args = sine_edges(rng, 256);
    ASSERT_EQ(args.size(), 256u);
    const size_t groups = args.size() / 4, n = args.size();
    const Planes pl(rng, n);
    std::vector<float> tbl(2 * n, 0.0f);
    for (size_t i = 0; i < n; i++)
        tbl[n + i] = args[i];
    imx_slot_t s[2];
    for (auto &x : s) {
        x = imx_slot_t{};
        x.range = 1249;
        x.gain = 32768;
        x.tbl = tbl.data();
        x.n = n;
        x.wig = 1;
        x.amp = 1000.0f, x.omega = 1.0f;
        x.wrap = 0;
    }
    s[1].range = 3747;
    compare_members(s, pl, groups, "sine edges");
}

// The amplitude mask of the decode: every length up to a few vectors and
// every start offset, amplitudes mostly zero, mostly not, or mixed.
TEST_F(ImxDistVector, AmplitudeMaskEqualsScalar)
{
    std::mt19937 rng(5);
    for (size_t n = 0; n <= 40; n++)
        for (size_t off = 0; off < 4; off++)
            for (unsigned zero_in = 1; zero_in <= 8; zero_in *= 2) {
                std::vector<uint32_t> amp(n + off);
                std::vector<uint16_t> img(n + off);
                for (size_t i = 0; i < amp.size(); i++) {
                    amp[i] = rng() % zero_in ? (uint32_t)rng() | (1u << (rng() % 32)) : 0;
                    img[i] = (uint16_t)rng();
                }
                std::vector<uint16_t> a = img, b = img;
                imx_amp_mask_scalar(a.data() + off, amp.data() + off, n);
                imx_amp_mask_sse41(b.data() + off, amp.data() + off, n);
                ASSERT_EQ(a, b) << n << " pixels from " << off << ", 1 in " << zero_in << " zero";
            }
}

// The synthesizer's frames through the public kernels, every packed member
// at every calibration level, each path forced in turn.
TEST_F(ImxDistVector, SynthesizedFramesThroughTheKernels)
{
    using namespace vzt::synth;
    constexpr uint32_t k120 = 120000000, k40 = 40000000, meta = 64;
    constexpr int w = 64, h = 48;
    const size_t n = (size_t)w * h;
    CameraError e0, e1;
    e0.randomise(w, h, 0.02, 30.0, 1);
    e1.randomise(w, h, 0.02, 30.0, 2);
    for (CameraError *e : {&e0, &e1}) {
        e->wig_amp = 40.0;
        e->wig_omega = 0.0201;
        e->wig_pha = 0.7;
        e->ref_cb = 300;
        e->ref_ib = 320;
        e->ref_fps = 10;
    }
    vzt::CalibFileBuilder b;
    b.block(3, imx_drnu_table_block(e1, k40, w, h, 300, 320, 10));
    b.block(3, imx_drnu_table_block(e0, k120, w, h, 300, 320, 10));
    vzt::TempDir dir;
    const std::string path = dir.file("vezor_param_1.bin");
    b.write(path);
    ImxRig single(k120, 0, w, h), pair(k120, k40, w, h);
    for (ImxRig *r : {&single, &pair}) {
        r->set_file(path);
        ASSERT_EQ(r->mount(), 1);
        r->pv->temp_cb = 345;
        r->pv->temp_ib = 301;
        r->pv->fps = 10;
        r->pv->intg_time = 800;
        r->pv->f_en_offset = 1;
        r->pv->f_param_offset_mm = 17;
        r->pv->f_param_scale = 1.013f;
    }
    Scene s = vzt::imx_tilted(w, h, 150, 3400, 150, 900);
    Scene s2 = s;
    for (size_t i = 0; i < n; i++)
        s2.amp[i] = s.amp[i] / 4;
    Capture c;
    c.freq = k120;
    Capture c40 = c;
    c40.freq = k40;
    const auto qi = imx_frame_qi(s, e0, c, meta);
    const auto hdr = imx_frame_hdr(s, s2, e0, c, meta);
    const auto dual = imx_frame_dual(s, e1, e0, c40, k120, meta);
    using Kernel = uint32_t (*)(vezor_drv_t *, uint16_t *, uint32_t *, const uint8_t *, uint32_t,
                                int32_t, int32_t, uint32_t);
    const Kernel kernels[] = {imx_calc_dist_calib_none, imx_calc_dist_calib_simple_sincor,
                              imx_calc_dist_calib_drnu};
    const struct {
        int line;
        ImxRig *rig;
        uint32_t code;
        const std::vector<uint8_t> *raw;
    } frames[] = {
        {__LINE__, &single, 0x602, &qi},
        {__LINE__, &single, 0x008, &hdr},
        {__LINE__, &pair, 0x804, &dual},
        {__LINE__, &pair, 0x704, &dual},
    };
    for (const auto &f : frames)
        for (int level = 0; level < 3; level++) {
            Out o[2] = {Out(n), Out(n)};
            for (int path = 1; path <= 2; path++) {
                imx_dist_force_path(path);
                ASSERT_EQ(kernels[level](&f.rig->row, o[path - 1].dist.data(), o[path - 1].amp.data(),
                                         f.raw->data(), meta, w, h, f.code),
                          1u)
                    << "line " << f.line << ", level " << level;
            }
            imx_dist_force_path(0);
            EXPECT_TRUE(o[0] == o[1]) << "line " << f.line << ", level " << level;
        }
}

} // namespace
