// A 640 x 480 IMX570 frame of the dual-frequency packed layout and a
// driver state with per-pixel tables for 120/40 MHz, shared by the IMX570
// benchmarks.
#ifndef VZB_IMX_BENCH_RIG_H
#define VZB_IMX_BENCH_RIG_H

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drv/vz_imx.h"

namespace vzb {

constexpr int W = 640, H = 480, N = W * H;
// Each plane is preceded by 64 bytes of meta data, filled here with 0x5A.
constexpr uint32_t kMeta = 64;

// Four packed planes of slowly varying phase and amplitude, each after its
// meta data copy.
inline std::vector<uint8_t> make_frame()
{
    std::vector<uint8_t> f;
    for (int p = 0; p < 4; p++) {
        f.insert(f.end(), kMeta, 0x5A);
        // Four 12-bit samples packed into 48 bits become 6 little-endian bytes, so a plane is N *
        // 3 / 2 = 460800 bytes and the frame 4 * (64 + 460800) = 1843456.
        for (int i = 0; i < N; i += 4) {
            uint64_t bits = 0;
            for (int k = 0; k < 4; k++) {
                // Planes 0 and 1 advance phase at one rate and planes 2 and 3 at twice that; odd
                // planes take the sine, even ones the cosine, and the amplitude cycles 300..999.
                const double ph = 0.0007 * (i + k) * (p / 2 + 1), a = 300 + (i + k) % 700;
                const int v = (int)std::lround(-2 * a * ((p & 1) ? std::sin(ph) : std::cos(ph)));
                // Masking with 0xFFF keeps negative samples as 12-bit two's complement.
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
        // The model is allocated before pv.calc_model is read below; the destructor frees it.
        imx_calc_model_alloc(&row);
        imx_calc_temp_model_default(&row);
        pv.freq0 = 120000000;
        pv.freq1 = 40000000;
        // 1249 and 3747 are c / (2f) in millimetres, e.g. 3e8 / (2 * 40e6) = 3.747 m.
        pv.unamb_range = pv.unamb_range0 = 1249;
        pv.unamb_range1 = 3747;
        pv.f_en_temp_calib = 1;
        pv.f_param_scale = 1.0f;
        pv.temp_cb = 300;
        pv.temp_ib = 320;
        pv.fps = 15;
        imx_calc_model_t *m = pv.calc_model;
        for (int s = 0; s < 2; s++) {
            // Each table has 2 * N floats: N gains near 1, then N offsets from -5.0 to 0.2; its
            // size, 2457600 bytes, is a multiple of 16, as aligned_alloc requires.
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

// Reports the time of one iteration (one frame) in milliseconds.
inline void ms_per_frame(benchmark::State &st)
{
    st.counters["ms_per_frame"] = benchmark::Counter(
        1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace vzb

#endif
