// Per-pixel pieces the EPC distance and gray kernels share: the kernel code,
// sample access, validity, amplitude, the calibrated distance pipeline and
// the row-pair walk. Private to the EPC kernel files.
#ifndef VZ_EPC_PX_H
#define VZ_EPC_PX_H

#include <cstddef>
#include <cstdint>

#include "base/vz_util.h"
#include "vz_epc.h"
#include "vz_tof_lut.h"

namespace epc {

// A decoded kernel code.
struct Code {
    uint32_t dcs;    // 1, 2 or 4
    bool pairs;      // rows paired two apart
    bool binned;     // samples x 16
    bool ok;         // a combination the kernels know
};

inline Code parse_code(uint32_t code)
{
    Code c;
    c.dcs = code & 0xFF;
    const uint32_t m = code >> 8;
    c.pairs = (m & EPC_METHOD_ROW_PAIRS) != 0;
    c.binned = (m & EPC_METHOD_BINNED) != 0;
    c.ok = m <= 3 && ((c.dcs == 4 && !c.pairs) || c.dcs == 2 || (c.dcs == 1 && c.pairs));
    return c;
}

// A sample of a row-pair or single-ended layout: the 12 counting bits.
inline int32_t s12(uint16_t v, bool binned) { return binned ? v >> 4 : v & 0xFFF; }

// A sample strictly inside the converter's range.
inline bool in_range(int32_t v) { return (uint32_t)(v - 2) <= 4091u; }

// (x^2 + y^2) / 4; the kernels' validity rules keep |x|, |y| below 2^13.
inline uint32_t amp_of(int32_t x, int32_t y) { return (uint32_t)((x * x + y * y) >> 2); }

// Distances are stored as u16: out-of-range results (from extreme
// calibration or offsets) saturate instead of wrapping.
inline uint16_t narrow(int64_t v) { return v < 0 ? 0 : v > 65535 ? 65535 : (uint16_t)v; }

// Integer part of a float as the x86 conversion gives it, widened.
inline int64_t ftrunc(float f) { return vz_f2i_trunc(f); }

// Wrap once into 0 .. R.
inline int64_t wrap_once(int64_t v, int64_t r) { return v < 0 ? v + r : v > r ? v - r : v; }

// Everything the calibrated kernels need from the driver state and the
// mounted calibration, read once per frame.
struct Calib {
    const uint16_t *atan;
    const float *sinl;
    int64_t R;       // unambiguous range, mm
    int64_t P;       // user offset, mm
    int64_t K, S;    // system calibration: v * K / 32768 + S
    float aw, ww, pw, ow; // wiggle
    int64_t gscale;  // global slope x 1000
    int64_t O;       // global offset (temperature and user offset folded in), mm
    float tc;        // temperature correction, phase units
};

// Wiggle and system calibration of a distance d (mm): the last steps shared
// by the integer pipelines.
inline uint16_t finish_int(const Calib &k, int64_t d)
{
    const float sn = vz_tof_sin(k.sinl, k.ww * (float)d + k.pw);
    const int64_t w = ftrunc(sn * k.aw + k.ow + (float)d);
    const int64_t v = vz_tof_div32768(w * k.K) + k.S;
    return narrow(wrap_once(v, k.R));
}

// Raw distance (mm) of an integer phase: phase x R / 32768, truncated.
inline int64_t raw_mm(int64_t phase, int64_t R) { return vz_tof_div32768(phase * R); }

// Row pairs: pair r = rows r and r + 1 (r even, up to h - 4) meets the same
// positions two rows below. Rows of pairs with r a multiple of 4 give x,
// the rows below y; the other pairs the other way round. px(o, ix, iy) is
// called for every output pixel o with the pixels giving x and y. The last
// pair is left to copy_last_pair.
template <class F> inline void walk_row_pairs(uint32_t w, uint32_t h, F px)
{
    for (uint32_t r = 0; r + 4 <= h; r += 2) {
        const bool x_here = (r & 3) == 0;
        for (uint32_t j = 0; j < 2; j++) {
            const size_t o = (size_t)(r + j) * w, b = (size_t)(r + 2 + j) * w;
            if (x_here)
                for (uint32_t c = 0; c < w; c++)
                    px(o + c, o + c, b + c);
            else
                for (uint32_t c = 0; c < w; c++)
                    px(o + c, b + c, o + c);
        }
    }
}

// The last pair (rows h - 2, h - 1) repeats the pair above it.
template <class T> inline void copy_last_pair(T *img, uint32_t w, uint32_t h)
{
    for (uint32_t j = 0; j < 2; j++)
        for (uint32_t c = 0; c < w; c++)
            img[(size_t)(h - 2 + j) * w + c] = img[(size_t)(h - 4 + j) * w + c];
}

// Row-pair layouts need an even height of at least 4.
inline bool pair_height_ok(uint32_t h) { return h >= 4 && (h & 1) == 0; }

// Calibration set-up shared by the basic and DRNU kernels.
Calib calib_consts(epc_priv_t *p);

// The ambient-light image when it fits a frame of n pixels, else null.
inline const uint16_t *ambient_of(const epc_priv_t *p, uint64_t n)
{
    return p->ambient_buf && (uint64_t)p->ambient_buf_len == 2 * n ? p->ambient_buf : nullptr;
}

// The gray value of an amplitude.
inline uint16_t gray_of(uint32_t amp) { return vz_tof_fast_sqrt(amp); }

} // namespace epc

#endif
