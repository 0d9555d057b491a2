// Depth filter harness: the input picks an image size, a threshold, a sigma
// and the samples; every filter with a vector path must give the scalar
// path's result to the bit. Images sit in exact-size heap blocks so a read
// past the last row or column is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "algo/vz_bpf2d.h"
#include "algo/vz_cpu.h"
#include "algo/vz_flypix.h"
#include "algo/vz_gauss.h"
#include "algo/vz_median.h"

namespace {

const size_t MAX_INPUT = 8 * 1024;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_filters: %s differs\n", what);
        std::abort();
    }
}

template <typename T> std::unique_ptr<T[]> block(size_t n) { return std::unique_ptr<T[]>(new T[n]); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6 || size > MAX_INPUT || !vz_cpu_sse41())
        return 0;
    const int w = 1 + data[0] % 48, h = 1 + data[1] % 24;
    const int t = (int16_t)(data[2] | data[3] << 8);
    const float sigma = (float)data[4] / 16.0f; // 0 .. 15.9: both coefficient formulas
    const uint8_t mode = data[5];
    data += 6;
    size -= 6;
    const size_t n = (size_t)w * (size_t)h;
    auto src = block<uint16_t>(n), a = block<uint16_t>(n), b = block<uint16_t>(n);
    for (size_t i = 0; i < n; i++) {
        // Samples from the input, repeated; mode bit 0 folds them into a narrow,
        // tie-heavy range with holes.
        uint16_t v = size >= 2 ? (uint16_t)(data[(2 * i) % (size - 1)] | data[(2 * i + 1) % (size - 1)] << 8) : 0;
        src[i] = (mode & 1) ? (uint16_t)(v % 5 == 0 ? 0 : 1000 + v % 4) : v;
    }
    const size_t bytes = n * sizeof(uint16_t);

    if (w >= 2 && h >= 2) {
        vz_median2d_u16_k3_rows_c(a.get(), src.get(), w, h, 0, h);
        vz_median2d_u16_k3_rows_sse41(b.get(), src.get(), w, h, 0, h);
        check(!std::memcmp(a.get(), b.get(), bytes), "median 3x3");
        vz_median2d_u16_k5_rows_c(a.get(), src.get(), w, h, 0, h);
        vz_median2d_u16_k5_rows_sse41(b.get(), src.get(), w, h, 0, h);
        check(!std::memcmp(a.get(), b.get(), bytes), "median 5x5");
        vz_gauss2d_u16_k3_rows_c(a.get(), src.get(), w, h, 0, h);
        vz_gauss2d_u16_k3_rows_sse41(b.get(), src.get(), w, h, 0, h);
        check(!std::memcmp(a.get(), b.get(), bytes), "binomial");
        vz_flypix_u16_k5_rows_c(a.get(), src.get(), w, h, t, 0, h);
        vz_flypix_u16_k5_rows_sse41(b.get(), src.get(), w, h, t, 0, h);
        check(!std::memcmp(a.get(), b.get(), bytes), "fly-pixel 5x5");
        for (int k : {3, 5}) {
            vz_fhole_rows_c(a.get(), src.get(), w, h, k, 0, h);
            vz_fhole_rows_sse41(b.get(), src.get(), w, h, k, 0, h);
            check(!std::memcmp(a.get(), b.get(), bytes), "hole filling");
        }
    }

    vz_gauss2d_iir_u16_path(a.get(), src.get(), w, h, sigma, 0);
    vz_gauss2d_iir_u16_path(b.get(), src.get(), w, h, sigma, 1);
    check(!std::memcmp(a.get(), b.get(), bytes), "recursive Gaussian");

    vz_bpf2d_iir_ctx_t ctx;
    const uint16_t lo = (uint16_t)(t & 0xFFF), hi = (uint16_t)(lo + (mode >> 1) * 40);
    if (vz_bpf2d_iir_init(&ctx, (uint32_t)w, (uint32_t)h, sigma / 16.0f, 0.05f + sigma / 8.0f, lo, hi)) {
        vz_bpf2d_iir_path(&ctx, a.get(), src.get(), 0);
        vz_bpf2d_iir_path(&ctx, b.get(), src.get(), 1);
        vz_bpf2d_iir_uninit(&ctx);
        check(!std::memcmp(a.get(), b.get(), bytes), "bilateral");
    }
    return 0;
}
