// Point cloud of a 640 x 480 frame in nanoseconds per pixel: float and
// 16-bit samples, ray and depth modes, scalar beside SSE4.1, with a plain
// copy of the output size as the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "algo/vz_pcl.h"
#include "algo/vz_pcl_px.h"

namespace {

constexpr int W = 640, H = 480, N = W * H;
const float kLens[4] = {319.5f, 239.5f, 525.0f, 525.0f};

struct Frame {
    std::vector<float> m;
    std::vector<uint16_t> mm;
    Frame() : m(N), mm(N)
    {
        for (int i = 0; i < N; i++) {
            mm[i] = (uint16_t)(800 + (i * 7) % 3000);
            m[i] = mm[i] / 1000.0f;
        }
    }
};

const Frame &frame()
{
    static const Frame f;
    return f;
}

std::vector<float> g_pcl((size_t)N * 4);

void px_rate(benchmark::State &st)
{
    st.SetItemsProcessed(st.iterations() * N);
    st.counters["ns_per_px"] = benchmark::Counter(
        (double)N, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// args: path (1 scalar, 2 SSE4.1), 16-bit samples, dist_is_z
void BM_vz_pcl_xyz(benchmark::State &st)
{
    vz_pcl_force_path((int)st.range(0));
    const bool u16 = st.range(1) != 0;
    const uint8_t dz = (uint8_t)st.range(2);
    for (auto _ : st) {
        if (u16)
            vz_pcl_get_xyzd_u16(g_pcl.data(), frame().mm.data(), nullptr, W, H, kLens, nullptr, 0, dz);
        else
            vz_pcl_get_xyzd_f32(g_pcl.data(), frame().m.data(), nullptr, W, H, kLens, nullptr, 0, dz);
        benchmark::ClobberMemory();
    }
    vz_pcl_force_path(0);
    px_rate(st);
}
BENCHMARK(BM_vz_pcl_xyz)
    ->ArgNames({"path", "u16", "dist_is_z"})
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Args({1, 1, 0})
    ->Args({2, 1, 0})
    ->Args({1, 0, 1})
    ->Args({2, 0, 1});

void BM_memcpy_xyz_output(benchmark::State &st)
{
    static std::vector<float> src((size_t)N * 3, 1.0f);
    for (auto _ : st) {
        memcpy(g_pcl.data(), src.data(), src.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
    px_rate(st);
}
BENCHMARK(BM_memcpy_xyz_output);

} // namespace
