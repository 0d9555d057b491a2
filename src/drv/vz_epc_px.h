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

// ---- The four-DCS members, per pixel ----

// The four planes of a four-DCS frame and how its samples are read.
struct Dcs4 {
    const uint16_t *d0, *d1, *d2, *d3;
    const uint16_t *amb; // ambient image, or null
    bool binned;         // samples x 16
    bool amb_first;      // ambient taken off before the shift (global model), else after
};

// The pair of pixel i: x = c2 - c0, y = c3 - c1, both 0 unless all four
// samples lie strictly inside the converter's range.
inline void dcs4_xy(const Dcs4 &s, size_t i, int32_t *x, int32_t *y)
{
    const int32_t a = s.amb ? s.amb[i] : 0;
    const int sh = s.binned ? 4 : 0;
    int32_t c0, c1;
    if (s.amb_first) {
        c0 = (s.d0[i] - a) >> sh;
        c1 = (s.d1[i] - a) >> sh;
    } else {
        c0 = (s.d0[i] >> sh) - a;
        c1 = (s.d1[i] >> sh) - a;
    }
    const int32_t c2 = s.d2[i] >> sh, c3 = s.d3[i] >> sh;
    const bool ok = in_range(c0) && in_range(c1) && in_range(c2) && in_range(c3);
    *x = ok ? c2 - c0 : 0;
    *y = ok ? c3 - c1 : 0;
}

// Uncalibrated: phase x R / 32768 plus the user offset. An invalid pixel's
// phase is 16384 (its pair is 0, 0).
struct NoCalib {
    int64_t R, P;
    uint16_t operator()(size_t, int32_t phase) const { return narrow(raw_mm(phase, R) + P); }
};

// The global model's float pipeline.
struct BasicFloat {
    const Calib &k;
    float kf, of, Kf, Sf, Rf;
    explicit BasicFloat(const Calib &c)
        : k(c), kf((float)((double)c.gscale / 1000.0 * (double)c.R / 32768.0)), of((float)c.O),
          Kf((float)c.K), Sf((float)c.S), Rf((float)c.R)
    {
    }
    uint16_t operator()(size_t, int32_t phase) const
    {
        const float d = (float)phase * kf + of;
        float v = (d + k.aw * vz_tof_sin(k.sinl, k.ww * d + k.pw) + k.ow) * Kf / 32768.0f + Sf;
        if (v < 0.0f)
            v += Rf;
        else if (v > Rf)
            v -= Rf;
        return narrow(ftrunc(v));
    }
};

// The per-pixel table: raw distance of the temperature-corrected phase,
// the pixel's slope and offset, then the shared last steps.
struct Drnu {
    const Calib &k;
    int64_t tc;
    const float *slope, *offset;
    uint16_t operator()(size_t i, int32_t phase) const
    {
        const int64_t d0 = vz_tof_div32768(ftrunc((float)phase - (float)tc) * k.R);
        const int64_t d = ftrunc((float)d0 * slope[i] + offset[i] + (float)k.P);
        return finish_int(k, d);
    }
};

// Pixels i0 .. i1 - 1 of a four-DCS member: the scalar loop, the meaning
// of the vector one.
template <class Dist>
inline void dcs4_run(const Dcs4 &s, const Dist &to_mm, uint16_t *dist, uint32_t *amp, size_t i0,
                     size_t i1)
{
    const uint16_t *atan = vz_tof_atan_lut();
    for (size_t i = i0; i < i1; i++) {
        int32_t x, y;
        dcs4_xy(s, i, &x, &y);
        amp[i] = amp_of(x, y);
        dist[i] = to_mm(i, vz_tof_phase(atan, x, y, 16384));
    }
}

// The vector forms of the four-DCS members (same results to the bit),
// and the choice between them and dcs4_run; the decoder's amplitude
// post-filters (vz_epc_post.h) are chosen the same way.
void dcs4_nocalib_sse41(const Dcs4 &s, const NoCalib &m, uint16_t *dist, uint32_t *amp, size_t n);
void dcs4_basic_sse41(const Dcs4 &s, const BasicFloat &m, uint16_t *dist, uint32_t *amp, size_t n);
void dcs4_drnu_sse41(const Dcs4 &s, const Drnu &m, uint16_t *dist, uint32_t *amp, size_t n);

enum Member { k_nocalib, k_basic, k_drnu, k_minamp, k_invalid };
bool use_sse41(Member m);

// Image row of raw row r (h even): the sensor reads from the middle of the
// image outward, alternately upper and lower half.
inline uint32_t image_row(uint32_t r, uint32_t h) { return r & 1 ? h / 2 + r / 2 : h / 2 - 1 - r / 2; }

} // namespace epc

// Where a four-DCS kernel writes: raw row r to image_row(r, h) or to row r,
// and what runs on each row just written, while it is still in cache (the
// decoder's per-pixel filters). The decoder uses it to spare the copies of
// the row re-ordering and a pass through memory.
struct epc_row_out {
    bool image_order;
    // dist and amp: the row just written; first: its first pixel's index
    // in the output image; n: its length. May be null.
    void (*row_done)(void *ctx, uint16_t *dist, const uint32_t *amp, size_t first, size_t n);
    void *ctx;
};

namespace epc {

// A four-DCS member over a w x h frame into the rows out names (null: the
// whole frame at once, sensor order). run(src, first, dist, amp, n) runs
// the member on n pixels of src, pixel first of the frame onwards.
template <class Run>
inline void dcs4_rows(const Dcs4 &s, uint32_t w, uint32_t h, uint16_t *dist, uint32_t *amp,
                      const epc_row_out *out, Run run)
{
    if (!out) {
        run(s, 0, dist, amp, (size_t)w * h);
        return;
    }
    for (uint32_t r = 0; r < h; r++) {
        const size_t at = (size_t)r * w;
        const size_t to = (size_t)(out->image_order ? image_row(r, h) : r) * w;
        const Dcs4 row{s.d0 + at, s.d1 + at,      s.d2 + at,   s.d3 + at,
                       s.amb ? s.amb + at : nullptr, s.binned, s.amb_first};
        run(row, at, dist + to, amp + to, (size_t)w);
        if (out->row_done)
            out->row_done(out->ctx, dist + to, amp + to, to, w);
    }
}

// The ambient-light image when it fits a frame of n pixels, else null.
inline const uint16_t *ambient_of(const epc_priv_t *p, uint64_t n)
{
    return p->ambient_buf && (uint64_t)p->ambient_buf_len == 2 * n ? p->ambient_buf : nullptr;
}

// The gray value of an amplitude.
inline uint16_t gray_of(uint32_t amp) { return vz_tof_fast_sqrt(amp); }

} // namespace epc

#endif
