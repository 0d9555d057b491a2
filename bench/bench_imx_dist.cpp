// IMX570 distance kernels on a 640 x 480 frame, in milliseconds per frame:
// the dual-frequency packed layout with the per-pixel calibration (the hot
// path), uncalibrated beside it, the single-frequency packed layout, and a
// copy of the frame's bytes as the floor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drv/vz_imx.h"
#include "drv/vz_imx_dist.h"

namespace {

constexpr int W = 640, H = 480, N = W * H;
constexpr uint32_t kMeta = 64;

// Four packed planes of slowly varying phase and amplitude, each after its
// meta data copy.
std::vector<uint8_t> make_frame()
{
    std::vector<uint8_t> f;
    for (int p = 0; p < 4; p++) {
        f.insert(f.end(), kMeta, 0x5A);
        for (int i = 0; i < N; i += 4) {
            uint64_t bits = 0;
            for (int k = 0; k < 4; k++) {
                const double ph = 0.0007 * (i + k) * (p / 2 + 1), a = 300 + (i + k) % 700;
                const int v = (int)std::lround(-2 * a * ((p & 1) ? std::sin(ph) : std::cos(ph)));
                bits |= (uint64_t)(v & 0xFFF) << (12 * k);
            }
            for (int b = 0; b < 6; b++)
                f.push_back((uint8_t)(bits >> (8 * b)));
        }
    }
    return f;
}

struct Rig {
    vezor_dev_t dev{};
    imx_priv_t pv{};
    vezor_drv_t row{"SONY IMX570 driver", "Q570V4", nullptr, &dev, &pv};
    std::vector<uint8_t> frame = make_frame();
    std::vector<uint16_t> dist = std::vector<uint16_t>(N);
    std::vector<uint32_t> amp = std::vector<uint32_t>(N);
    Rig()
    {
        imx_calc_model_alloc(&row);
        imx_calc_temp_model_default(&row);
        pv.freq0 = 120000000;
        pv.freq1 = 40000000;
        pv.unamb_range = pv.unamb_range0 = 1249;
        pv.unamb_range1 = 3747;
        pv.f_en_temp_calib = 1;
        pv.f_param_scale = 1.0f;
        pv.temp_cb = 300;
        pv.temp_ib = 320;
        pv.fps = 15;
        imx_calc_model_t *m = pv.calc_model;
        for (int s = 0; s < 2; s++) {
            m->drnu_tbl[s] = (float *)std::aligned_alloc(16, sizeof(float) * 2 * N);
            for (int i = 0; i < N; i++) {
                m->drnu_tbl[s][i] = 1.0f + 1e-5f * (float)(i % 97);
                m->drnu_tbl[s][N + i] = -5.0f + 0.1f * (float)(i % 53);
            }
            m->tbl_w[s] = W;
            m->tbl_h[s] = H;
            m->sfit_amp[s] = 3.0f;
            m->sfit_omega[s] = 0.0201f / (float)(s + 1);
            m->sfit_pha[s] = 0.4f;
        }
        m->drnu_desc.freq = pv.freq0;
        m->drnu_desc.fps = 30;
        m->temp_cb_ref = 300;
        m->temp_ib_ref = 320;
    }
    ~Rig() { imx_calc_model_free(&row); }
};

Rig &rig()
{
    static Rig r;
    return r;
}

void per_frame(benchmark::State &st)
{
    st.counters["ms_per_frame"] = benchmark::Counter(
        1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    st.SetBytesProcessed(st.iterations() * (int64_t)rig().frame.size());
}

template <uint32_t (*K)(vezor_drv_t *, uint16_t *, uint32_t *, const uint8_t *, uint32_t, int32_t,
                        int32_t, uint32_t),
          uint32_t Code>
void BM_kernel(benchmark::State &st) // arg: path (1 scalar, 2 SSE4.1)
{
    Rig &r = rig();
    imx_dist_force_path((int)st.range(0));
    for (auto _ : st) {
        K(&r.row, r.dist.data(), r.amp.data(), r.frame.data(), kMeta, W, H, Code);
        benchmark::ClobberMemory();
    }
    imx_dist_force_path(0);
    per_frame(st);
}
BENCHMARK_TEMPLATE(BM_kernel, imx_calc_dist_calib_drnu, 0x804)
    ->Name("drnu_dual_freq_packed")->Arg(1)->Arg(2);
BENCHMARK_TEMPLATE(BM_kernel, imx_calc_dist_calib_none, 0x804)
    ->Name("none_dual_freq_packed")->Arg(1)->Arg(2);
BENCHMARK_TEMPLATE(BM_kernel, imx_calc_dist_calib_drnu, 0x602)->Name("drnu_packed")->Arg(1)->Arg(2);

void BM_memcpy_frame(benchmark::State &st)
{
    Rig &r = rig();
    std::vector<uint8_t> dst(r.frame.size());
    for (auto _ : st) {
        std::memcpy(dst.data(), r.frame.data(), dst.size());
        benchmark::ClobberMemory();
    }
    per_frame(st);
}
BENCHMARK(BM_memcpy_frame);

} // namespace
