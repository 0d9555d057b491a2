// EPC gray kernel: the square root of the amplitude value of each pixel,
// for every frame layout.
#include "vz_epc.h"
#include "vz_epc_px.h"

extern "C" {

bool epc_calc_gray(vezor_drv_t *drv, uint16_t *gray, const uint16_t *src, uint32_t w, uint32_t h,
                   uint32_t code)
{
    using namespace epc;
    const Code c = parse_code(code);
    const size_t n = (size_t)w * h;
    // Fails on a null pointer, a pixel count that is zero or not a multiple of 4, an unparsable
    // code, or a paired layout whose height pair_height_ok rejects.
    if (!drv || !gray || !src || !n || n % 4 || !c.ok || (c.pairs && !pair_height_ok(h)))
        return false;
    const bool bin = c.binned;
    // A pixel is 0 when any of its samples is out of range.
    auto g = [](bool ok, int32_t x, int32_t y) { return ok ? gray_of(amp_of(x, y)) : (uint16_t)0; };
    // Planar layouts of n samples per plane: four DCS give gray from d2-d0 and d3-d1, two unpaired
    // DCS from 2048 minus each sample.
    if (c.dcs == 4 || (c.dcs == 2 && !c.pairs)) {
        const uint16_t *d0 = src, *d1 = src + n, *d2 = src + 2 * n, *d3 = src + 3 * n;
        for (size_t i = 0; i < n; i++) {
            const int32_t a = s12(d0[i], bin), b = s12(d1[i], bin);
            if (c.dcs == 2) {
                gray[i] = g(in_range(a) && in_range(b), 2048 - a, 2048 - b);
                continue;
            }
            const int32_t e = s12(d2[i], bin), f = s12(d3[i], bin);
            gray[i] = g(in_range(a) && in_range(b) && in_range(e) && in_range(f), e - a, f - b);
        }
        return true;
    }
    // Paired layouts: each output o combines the samples at ix and iy that walk_row_pairs
    // supplies.
    if (c.dcs == 2) {
        const uint16_t *p0 = src, *p1 = src + n;
        walk_row_pairs(w, h, [&](size_t o, size_t ix, size_t iy) {
            const int32_t ax = s12(p0[ix], bin), bx = s12(p1[ix], bin), ay = s12(p0[iy], bin),
                          by = s12(p1[iy], bin);
            gray[o] = g(in_range(ax) && in_range(bx) && in_range(ay) && in_range(by), bx - ax,
                        by - ay);
        });
    } else {
        walk_row_pairs(w, h, [&](size_t o, size_t ix, size_t iy) {
            const int32_t a = s12(src[ix], bin), b = s12(src[iy], bin);
            gray[o] = g(in_range(a) && in_range(b), 2048 - a, 2048 - b);
        });
    }
    copy_last_pair(gray, w, h);
    return true;
}

} // extern "C"
