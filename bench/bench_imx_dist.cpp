// IMX570 distance kernels on a 640 x 480 frame, in milliseconds per frame:
// every packed member (single frequency, dual frequency, HDR; uncalibrated,
// global model, per-pixel tables), each with the scalar loop (path 1) beside
// the SSE4.1 one (path 2), and a copy of the frame's bytes as the floor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drv/vz_imx.h"
#include "drv/vz_imx_dist.h"
#include "imx_bench_rig.h"

namespace {

using vzb::Rig;
using vzb::W;
using vzb::H;
using vzb::N;
using vzb::kMeta;

Rig &rig()
{
    static Rig r;
    return r;
}

void per_frame(benchmark::State &st)
{
    vzb::ms_per_frame(st);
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
#define VZB_MEMBER(kernel, code, name)                                                        \
    BENCHMARK_TEMPLATE(BM_kernel, kernel, code)->Name(name)->ArgName("path")->Arg(1)->Arg(2)
VZB_MEMBER(imx_calc_dist_calib_none, 0x602, "none_packed");
VZB_MEMBER(imx_calc_dist_calib_simple_sincor, 0x602, "sincor_packed");
VZB_MEMBER(imx_calc_dist_calib_drnu, 0x602, "drnu_packed");
VZB_MEMBER(imx_calc_dist_calib_none, 0x804, "none_dual_freq_packed");
VZB_MEMBER(imx_calc_dist_calib_simple_sincor, 0x804, "sincor_dual_freq_packed");
VZB_MEMBER(imx_calc_dist_calib_drnu, 0x804, "drnu_dual_freq_packed");
VZB_MEMBER(imx_calc_dist_calib_none, 0x008, "none_hdr");
VZB_MEMBER(imx_calc_dist_calib_simple_sincor, 0x008, "sincor_hdr");
VZB_MEMBER(imx_calc_dist_calib_drnu, 0x008, "drnu_hdr");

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
