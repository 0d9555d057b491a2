// Recursive bilateral filter: against a double-precision transliteration
// of the recursions, on steps, constants and in place, the set-up rules,
// and the vector path against the scalar one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "algo/vz_bpf2d.h"
#include "algo/vz_cpu.h"
#include "log_capture.h"
#include "test_images.h"

namespace {

// An image as a bare row-major array of w*h pixels, with no stride.
typedef std::vector<uint16_t> img_t;

using vzt::random_u16;

// Value-initialised, and released on scope exit so every exit path, including a failed ASSERT,
// frees the context. Because of this, uninit must tolerate a context that failed init or was
// already released.
struct Ctx {
    vz_bpf2d_iir_ctx_t c{};
    ~Ctx() { vz_bpf2d_iir_uninit(&c); }
};

// The filter in double precision, straight from its definition.
std::vector<double> bpf_ref(const img_t &s, int w, int h, double ss, double sr, int lo, int hi)
{
    // count is the number of range values lo..hi inclusive, and top caps the window at 4096
    // values. Example: lo=10, hi=60000 gives count=59991 and top=4105.
    const int count = hi - lo + 1, top = std::min(hi, lo + 4095);
    auto wt = [&](int a, int b, double alpha) {
        // Differences below lo act as lo, and those above top act as top. With lo=100 and hi=400,
        // |a-b|=50 gives d=0 and weight 1, while |a-b|=1000 gives d=300=count-1 and weight 0. With
        // lo=0 and hi=4096, d stops at 4095, so the zero is never reached.
        int d = std::clamp(std::abs(a - b), lo, top) - lo;
        return (d == count - 1 ? 0.0 : std::exp(-d / (count * sr))) * alpha;
    };
    // Sigma is a fraction of the image side. ss=0 makes the exponent -inf, so the alpha is 0.
    const double ax = std::exp(-std::sqrt(2.0) / (w * ss)), ay = std::exp(-std::sqrt(2.0) / (h * ss));
    std::vector<double> rv((size_t)w * h), rn(rv.size()), out(rv.size());
    // Horizontal pass, one row at a time. Each direction is seeded with its edge pixel and a
    // normaliser of 1.
    for (int y = 0; y < h; y++) {
        const uint16_t *r = &s[(size_t)y * w];
        std::vector<double> v(w), n(w), u(w), m(w);
        v[0] = r[0], n[0] = 1;
        for (int x = 1; x < w; x++) {
            double a = wt(r[x - 1], r[x], ax);
            // The pixel enters with weight 1-ax, and the previous state is damped by the
            // range-weighted alpha. n runs the same recursion on an all-ones image, so v/n stays
            // normalised.
            v[x] = (1 - ax) * r[x] + a * v[x - 1];
            n[x] = a * n[x - 1] + (1 - ax);
        }
        u[w - 1] = r[w - 1], m[w - 1] = 1;
        for (int x = w - 2; x >= 0; x--) {
            double a = wt(r[x], r[x + 1], ax);
            u[x] = (1 - ax) * r[x] + a * u[x + 1];
            m[x] = a * m[x + 1] + (1 - ax);
        }
        // Both directions count the centre pixel once each, in the value and in the normaliser
        // alike, so it cancels in the final ratio.
        for (int x = 0; x < w; x++)
            rv[(size_t)y * w + x] = v[x] + u[x], rn[(size_t)y * w + x] = n[x] + m[x];
    }
    // For a constant q with full weights, a*V+q settles at q/(1-a). Scaling the first term by c
    // therefore starts the vertical recursion in that steady state, as if the column continued
    // past its edge.
    const double c = 1 / (1 - ay);
    for (int x = 0; x < w; x++) {
        auto at = [&](int y) { return (size_t)y * w + x; };
        std::vector<double> V(h), N(h), U(h), M(h);
        V[0] = rv[at(0)] * c, N[0] = rn[at(0)] * c;
        for (int y = 1; y < h; y++) {
            // Vertical weights come from the source pixels, not from the row results.
            double a = wt(s[at(y - 1)], s[at(y)], ay);
            V[y] = a * V[y - 1] + rv[at(y)];
            N[y] = a * N[y - 1] + rn[at(y)];
        }
        U[h - 1] = rv[at(h - 1)] * c, M[h - 1] = rn[at(h - 1)] * c;
        for (int y = h - 2; y >= 0; y--) {
            double a = wt(s[at(y)], s[at(y + 1)], ay);
            U[y] = a * U[y + 1] + rv[at(y)];
            M[y] = a * M[y + 1] + rn[at(y)];
        }
        // The output is the ratio of summed values to summed normalisers.
        for (int y = 0; y < h; y++)
            out[at(y)] = (V[y] + U[y]) / (N[y] + M[y]);
    }
    return out;
}

TEST(Bpf2d, MatchesDoublePrecisionDefinition)
{
    struct {
        int line, w, h;
        float ss, sr;
        int lo, hi, vmax;
    } rows[] = {
        {__LINE__, 13, 7, 0.02f, 0.1f, 0, 4096, 3000},   // the drivers' start-up set-up
        {__LINE__, 40, 33, 0.05f, 0.3f, 0, 4096, 65535},
        {__LINE__, 9, 21, 0.5f, 1.0f, 100, 400, 2000},
        {__LINE__, 1, 5, 0.1f, 0.2f, 0, 100, 200},
        {__LINE__, 6, 1, 0.1f, 0.2f, 0, 100, 200},
        {__LINE__, 17, 9, 0.01f, 0.05f, 10, 60000, 65535}, // window capped at 4096 values
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        // dst starts at 7 so unwritten pixels show up, and each row's seed is its line.
        img_t src = random_u16(r.w, r.h, r.line, 0, r.vmax), dst(src.size(), 7);
        Ctx k;
        ASSERT_EQ(vz_bpf2d_iir_init(&k.c, r.w, r.h, r.ss, r.sr, r.lo, r.hi), 1);
        vz_bpf2d_iir(&k.c, dst.data(), src.data(), r.w, r.h);
        auto want = bpf_ref(src, r.w, r.h, r.ss, r.sr, r.lo, r.hi);
        // The filter is expected to truncate, so it is compared with the floor of the reference,
        // within 1.
        for (size_t i = 0; i < dst.size(); i++)
            ASSERT_NEAR(dst[i], std::floor(want[i]), 1.0) << i;
    }
}

TEST(Bpf2d, StepsConstantsAndInPlace)
{
    const int w = 37, h = 21;
    Ctx k;
    // A window of at most 4096 values reaches the table's last entry, 0.
    ASSERT_EQ(vz_bpf2d_iir_init(&k.c, w, h, 0.05f, 0.2f, 0, 2000), 1);
    // A step larger than the range: the zero weight keeps the halves apart.
    img_t step((size_t)w * h), out(step.size());
    // The step of 5000 is beyond the 0..2000 window, so its d hits count-1 and its weight is 0.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            step[(size_t)y * w + x] = x < 15 ? 1000 : 6000;
    vz_bpf2d_iir(&k.c, out.data(), step.data(), w, h);
    for (size_t i = 0; i < out.size(); i++)
        ASSERT_TRUE(out[i] == step[i] || out[i] == step[i] - 1) << i << ": " << out[i];
    // Constants come back as the value or one below.
    for (uint16_t v : {1, 777, 65535}) {
        img_t flat(step.size(), v);
        vz_bpf2d_iir(&k.c, out.data(), flat.data(), w, h);
        for (uint16_t o : out)
            ASSERT_TRUE(o == v || o == v - 1) << v << ": " << o;
    }
    // In place equals out of place.
    img_t src = random_u16(w, h, 3, 0, 8000), a(src.size());
    vz_bpf2d_iir(&k.c, a.data(), src.data(), w, h);
    // src serves as both source and destination here.
    vz_bpf2d_iir(&k.c, src.data(), src.data(), w, h);
    EXPECT_EQ(src, a);
}

TEST(Bpf2d, ZeroSpatialSigmaIsIdentity)
{
    const int w = 19, h = 11;
    Ctx k;
    // ss=0 gives alpha 0. Then rv=2r and rn=2, c=1, and out=(2r+2r)/(2+2)=r exactly.
    ASSERT_EQ(vz_bpf2d_iir_init(&k.c, w, h, 0.0f, 0.1f, 0, 4096), 1);
    img_t src = random_u16(w, h, 9, 0, 65535), dst(src.size());
    vz_bpf2d_iir(&k.c, dst.data(), src.data(), w, h);
    EXPECT_EQ(dst, src);
}

TEST(Bpf2d, SetUp)
{
    Ctx a, b;
    ASSERT_EQ(vz_bpf2d_iir_init(&a.c, 8, 8, 0.02f, 0.1f, 0, 4096), 1);
    // Bounds 0..4096 give 4097 entries, but range_max is capped at lo+4095.
    EXPECT_EQ(a.c.range_count, 4097);
    EXPECT_EQ(a.c.range_min, 0.0f);
    EXPECT_EQ(a.c.range_max, 4095.0f);
    EXPECT_EQ(a.c.range_table[4096], 0.0f);
    EXPECT_EQ(a.c.range_table[0], 1.0f);
    // Bounds in reverse order give the same context.
    ASSERT_EQ(vz_bpf2d_iir_init(&b.c, 8, 8, 0.02f, 0.1f, 4096, 0), 1);
    EXPECT_EQ(b.c.range_count, a.c.range_count);
    EXPECT_EQ(b.c.alpha_x, a.c.alpha_x);
    // The two tables must match bit for bit over all 4097 entries.
    EXPECT_EQ(std::memcmp(a.c.range_table, b.c.range_table, 4097 * sizeof(float)), 0);

    struct {
        int line;
        uint32_t w, h;
        float ss, sr;
        const char *msg;
    } bad[] = {
        {__LINE__, 40961, 8, 0.1f, 0.1f, "wrong image width or height: w=40961, h=8\n"},
        {__LINE__, 8, 40961, 0.1f, 0.1f, "wrong image width or height: w=8, h=40961\n"},
        {__LINE__, 0, 8, 0.1f, 0.1f, "wrong image width or height: w=0, h=8\n"},
        {__LINE__, 8, 8, 0.1f, 0.0f, "wrong sigma"},
        {__LINE__, 8, 8, 0.1f, -1.0f, "wrong sigma"},
        {__LINE__, 8, 8, 0.1f, NAN, "wrong sigma"},
        {__LINE__, 8, 8, -0.1f, 0.1f, "wrong sigma"},
        {__LINE__, 8, 8, NAN, 0.1f, "wrong sigma"},
    };
    for (const auto &r : bad) {
        SCOPED_TRACE(r.line);
        vzt::LogCapture log;
        Ctx c;
        std::memset(&c.c, 0x5a, sizeof c.c); // init clears whatever was there
        EXPECT_EQ(vz_bpf2d_iir_init(&c.c, r.w, r.h, r.ss, r.sr, 0, 4096), 0);
        // The failed init leaves both pointers null, which is what makes the destructor's uninit
        // harmless.
        EXPECT_EQ(c.c.range_table, nullptr);
        EXPECT_EQ(c.c.row_val, nullptr);
        EXPECT_TRUE(log.has(r.msg)) << log.text();
    }
}

TEST(Bpf2d, RunRefusesOtherSizesAndReleasedContexts)
{
    Ctx k;
    ASSERT_EQ(vz_bpf2d_iir_init(&k.c, 8, 6, 0.1f, 0.1f, 0, 4096), 1);
    img_t src(64, 500), dst(64, 7);
    vzt::LogCapture log;
    // The shape passed here is swapped, so it must be refused even though 6x8 has the same pixel
    // count.
    vz_bpf2d_iir(&k.c, dst.data(), src.data(), 6, 8);
    vz_bpf2d_iir(nullptr, dst.data(), src.data(), 8, 6);
    vz_bpf2d_iir(&k.c, dst.data(), nullptr, 8, 6);
    vz_bpf2d_iir_uninit(&k.c);
    vz_bpf2d_iir_uninit(&k.c); // twice is harmless
    // A released context reports its size as 0x0 and writes nothing. dst must still hold only 7s.
    vz_bpf2d_iir(&k.c, dst.data(), src.data(), 8, 6);
    EXPECT_EQ(dst, img_t(64, 7));
    EXPECT_TRUE(log.has("[vz_bpf2d_iir]wrong parameters: init=8x6, cur=6x8\n"));
    EXPECT_TRUE(log.has("wrong parameters: init=0x0, cur=8x6\n"));
    vz_bpf2d_iir_uninit(nullptr);
}

TEST(Bpf2d, VectorPathEqualsScalarToTheBit)
{
    // Without SSE4.1 the comparison is skipped.
    if (!vz_cpu_sse41())
        GTEST_SKIP() << "no SSE4.1";
    std::mt19937 rng(5);
    // Every width from 1 to 19 is tried with odd heights, each with a random spatial sigma,
    // including 0.
    for (int w = 1; w <= 19; w++)
        for (int h = 1; h <= 9; h += 2) {
            Ctx k;
            float ss = std::uniform_real_distribution<float>(0.0f, 0.3f)(rng);
            ASSERT_EQ(vz_bpf2d_iir_init(&k.c, w, h, ss, 0.2f, 0, 3000), 1);
            img_t src = random_u16(w, h, (uint32_t)(w * 16 + h), 0, 5000), a(src.size()), b(src.size());
            // The same context and source go through path 0 and path 1, and the outputs must be
            // equal bit for bit.
            vz_bpf2d_iir_path(&k.c, a.data(), src.data(), 0);
            vz_bpf2d_iir_path(&k.c, b.data(), src.data(), 1);
            ASSERT_EQ(a, b) << w << "x" << h;
        }
}

} // namespace
